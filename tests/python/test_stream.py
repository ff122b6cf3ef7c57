"""opix.Stream: micro-batches cut anywhere give one batch's bits; flows kept, forgotten, evicted."""

import copy
import pickle
import zlib

import numpy as np
import pytest

import opix
from opix._combine import assemble, counters_of, run

TRUST = [0.9, 0.75, 0.6, 0.4, 0.2]


def stream_data(seed, samples, layout, models=5):
    """Members that mostly agree (quiet stretches) and now and then one that does not (conflicts)."""
    rng = np.random.default_rng(seed)
    truth = rng.random(samples) < 0.5
    centre = np.where(truth, rng.uniform(0.55, 1.0, samples), rng.uniform(0.0, 0.45, samples))
    noise = rng.normal(0.0, 0.03, (models, samples))
    wild = rng.random((models, samples)) < 0.08
    noise[wild] = rng.uniform(-0.9, 0.9, wild.sum())
    probabilities = np.clip(centre + noise, 0.0, 1.0).astype(np.float32)
    if layout == "none":
        ids = None
    elif layout == "one flow":
        ids = np.full(samples, 7, dtype=np.int64)
    elif layout == "30 interleaved":
        ids = rng.integers(-15, 15, samples).astype(np.int64)
    else:  # long runs of one flow among ten
        runs = []
        while sum(map(len, runs)) < samples:
            runs.append(np.full(int(rng.integers(50, 300)), rng.integers(0, 10) * 1_000_003, dtype=np.int64))
        ids = np.concatenate(runs)[:samples]
    return probabilities, ids, truth


def one_batch(probabilities, trust, ids, truth, bonuses, labels, mode, weight):
    """The whole stream in one batch: opix.combine, or its combiner with the members' bonuses set."""
    if bonuses is None:
        return opix.combine(probabilities, trust, flow_ids=ids, true_labels=truth, labels=labels,
                            return_counters=True, base_rate_choice=mode, prior_weight=weight)
    names = [f"model_{index}" for index in range(len(trust))]
    settings = opix.Settings(base_rate_choice=mode, prior_weight=weight)
    batch = assemble(list(probabilities), names, tuple(trust), settings, ids, truth)
    for model, (class_0, class_1) in zip(batch.models, bonuses):
        model.set_bonuses(class_0, class_1)
    return run(batch, labels), counters_of(batch.models)


def summed(a, b):
    return {name: opix.ModelCounters(*(x + y for x, y in zip(a[name], b[name]))) for name in a}


def cut_at_random(seed, trust, layout, bonuses, with_truth, mode, weight):
    """One stream cut at random points, moved through bytes or flow by flow at random cuts; returns its
    probabilities (or labels) and summed counters, and those of one batch over the whole stream."""
    rng = np.random.default_rng(seed)
    samples = 3000
    probabilities, ids, truth = stream_data(seed, samples, layout, models=len(trust))
    truth = truth if with_truth else None
    labels = bool(rng.random() < 0.3)
    expected = one_batch(probabilities, trust, ids, truth, bonuses, labels, mode, weight)

    make = lambda: opix.Stream(trust, flows=ids is not None, bonuses=bonuses,  # noqa: E731
                               base_rate_choice=mode, prior_weight=weight)
    stream = make()
    carried = {name: opix.ModelCounters(0, 0, 0, 0) for name in stream.names}
    # Random cuts, with empty pieces: one at the start, one where a cut repeats.
    cuts = rng.integers(0, samples + 1, 25)
    cuts = np.sort(np.append(cuts, [0, cuts[3]]))
    pieces, start, moves = [], 0, set()
    for end in [*cuts, samples]:
        piece = slice(start, end)
        pieces.append(stream.combine(probabilities[:, piece], None if ids is None else ids[piece],
                                     true_labels=None if truth is None else truth[piece], labels=labels))
        start = end
        move = rng.integers(0, 3)
        if move == 1:  # through bytes to a new stream
            stream = opix.Stream.restore(bytes(bytearray(stream.checkpoint())))
            moves.add("checkpoint")
        elif move == 2 and ids is not None:  # flow by flow into a new stream, which starts its counters anew
            carried = summed(carried, stream.counters())
            blobs = stream.flow_states()
            stream = make()
            stream.put_flow_states(blobs)
            moves.add("flow states")
    assert moves, "the cuts should move the stream at least once"
    if ids is not None:
        assert stream.flows == sorted(set(ids.tolist()))
    return (np.concatenate(pieces), summed(carried, stream.counters())), expected


def assert_same_bits(got, expected):
    (result, counters), (whole, whole_counters) = got, expected
    assert result.dtype == whole.dtype
    assert np.array_equal(result.view(np.uint8), whole.view(np.uint8))
    assert counters == whole_counters


BONUSES = [(0.05, 0.1), (0.2, 0.0), (0.0, 0.3), (0.1, 0.1), (0.4, 0.02)]


@pytest.mark.parametrize("with_truth", [False, True], ids=["no labels", "true labels"])
@pytest.mark.parametrize("with_bonuses", [False, True], ids=["no bonuses", "bonuses"])
@pytest.mark.parametrize("layout", ["none", "one flow", "30 interleaved", "long runs"])
@pytest.mark.parametrize("weight", [0, 2], ids=["w0", "w2"])
@pytest.mark.parametrize("mode", [0, 1], ids=["prior", "trust"])
def test_any_cut_gives_one_batch_bit_for_bit(mode, weight, layout, with_bonuses, with_truth):
    seed = zlib.crc32(repr((mode, weight, layout, with_bonuses, with_truth)).encode())
    assert_same_bits(*cut_at_random(seed, TRUST, layout, BONUSES if with_bonuses else None, with_truth, mode, weight))


@pytest.mark.parametrize("models", [1, 2, 9, 17])
@pytest.mark.parametrize("mode", [0, 1], ids=["prior", "trust"])
def test_any_number_of_models_cuts_the_same(models, mode):
    """The combiner's ways for a few models, for many and for more than a flow's header has bits for."""
    trust = np.linspace(0.9, 0.2, models).tolist()
    bonuses = [(0.1 * (i % 3), 0.05 * (i % 4)) for i in range(models)]
    assert_same_bits(*cut_at_random(models * 2 + mode, trust, "30 interleaved", bonuses, True, mode, 2))


def small_stream(**keywords):
    return opix.Stream([0.8, 0.5, 0.3], names=["a", "b", "c"], **keywords)


def test_counters_sum_over_calls_and_last_counters_are_the_last_call():
    probabilities, ids, truth = stream_data(3, 400, "30 interleaved", models=3)
    stream = small_stream()
    first = stream.combine(probabilities[:, :150], ids[:150], true_labels=truth[:150])
    assert first.dtype == np.float32
    after_first = stream.last_counters()
    stream.combine(probabilities[:, 150:], ids[150:], true_labels=truth[150:])
    assert summed(after_first, stream.last_counters()) == stream.counters()
    _, whole = opix.combine(probabilities, [0.8, 0.5, 0.3], names=["a", "b", "c"], flow_ids=ids,
                            true_labels=truth, return_counters=True)
    assert stream.counters() == whole
    assert opix.Stream.restore(stream.checkpoint()).counters() == whole
    assert opix.Stream.restore(stream.checkpoint()).last_counters() == dict.fromkeys("abc", (0, 0, 0, 0))


def test_a_forgotten_flow_starts_afresh():
    probabilities, _, _ = stream_data(4, 60, "none", models=3)
    ids = np.array([1, 2] * 30, dtype=np.int64)
    stream = small_stream()
    stream.combine(probabilities[:, :40], ids[:40])
    stream.forget([1, 99])  # a flow not kept is no error
    assert stream.flows == [2]
    rest = stream.combine(probabilities[:, 40:], ids[40:])
    # Flow 1 from sample 40 on is a new flow; flow 2 goes on.
    fresh = opix.combine(probabilities[:, 40::2], [0.8, 0.5, 0.3], flow_ids=ids[40::2])
    assert np.array_equal(rest[0::2], fresh)
    whole = opix.combine(probabilities, [0.8, 0.5, 0.3], flow_ids=ids)
    assert np.array_equal(rest[1::2], whole[41::2])


def test_evict_keeps_the_most_recently_used_flows_through_a_checkpoint():
    probabilities, _, _ = stream_data(5, 12, "none", models=3)
    stream = small_stream()
    stream.combine(probabilities[:, :6], np.array([5, 1, 4, 2, 1, 3]))
    stream = opix.Stream.restore(stream.checkpoint())
    stream.combine(probabilities[:, 6:8], np.array([5, 5]))
    # Last used: 4 at sample 2, 2 at 3, 1 at 4, 3 at 5, 5 at 7.
    stream.evict(keep=3)
    assert stream.flows == [1, 3, 5]
    stream.evict(keep=3)
    assert stream.flows == [1, 3, 5]
    stream.evict(keep=0)
    assert stream.flows == []


def test_put_flow_states_makes_a_flow_the_most_recently_used():
    probabilities, _, _ = stream_data(6, 4, "none", models=3)
    stream = small_stream()
    stream.combine(probabilities, np.array([1, 2, 3, 4]))
    blob = stream.flow_states([1])
    stream.put_flow_states(blob)
    stream.evict(keep=1)
    assert stream.flows == [1]


def test_flow_keys_name_the_same_flows_everywhere():
    probabilities, _, _ = stream_data(7, 6, "none", models=3)
    keys = ["a", ("b", 1), "a", ("b", 1), "c", "a"]
    stream = small_stream()
    result = stream.combine(probabilities, keys)
    assert np.array_equal(result, opix.combine(probabilities, [0.8, 0.5, 0.3], flow_ids=keys))
    assert len(stream.flows) == 3
    assert set(stream.flow_states(["a", ("b", 1)])) < set(stream.flows)
    stream.forget(["a"])
    assert len(stream.flows) == 2


def test_data_frames_go_in_by_column_name():
    probabilities, ids, _ = stream_data(8, 50, "30 interleaved", models=3)
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"c": probabilities[2], "a": probabilities[0], "b": probabilities[1]},
                         index=pd.RangeIndex(100, 150))
    stream = small_stream()
    assert np.array_equal(stream.combine(frame, ids), small_stream().combine(probabilities, ids))
    frame.iloc[3, 1] = 1.5
    with pytest.raises(ValueError, match=r"model 'a' holds 1\.5 at row 103; class-1 probabilities"):
        stream.combine(frame, ids)
    with pytest.raises(ValueError, match=r"no column for the models \['c'\]"):
        stream.combine(frame.rename(columns={"c": "d"}), ids)
    # Other columns may stand beside the models'; a model's column twice names no one column.
    frame.iloc[3, 1] = 0.5
    beside = frame.assign(flow=ids, note="x")
    assert np.array_equal(small_stream().combine(beside, ids), small_stream().combine(frame, ids))
    with pytest.raises(ValueError, match="column 'a' appears 2 times"):
        stream.combine(pd.concat([frame, frame[["a"]]], axis=1), ids)


def spaced(array):
    """The same values, every other entry of a larger array along the last axis."""
    wide = np.zeros((*array.shape[:-1], 2 * array.shape[-1]), dtype=array.dtype)
    wide[..., ::2] = array
    return wide[..., ::2]


def unaligned(array):
    """The same values, one byte off the alignment of their type in memory."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    shifted = raw[1:].view(array.dtype).reshape(array.shape)
    shifted[...] = array
    return shifted


def read_only(array):
    view = array.view()
    view.flags.writeable = False
    return view


# Arrays laid out otherwise than row by row, or typed otherwise: the combiner takes some as they are and the others
# through a copy.
LAYOUTS = [
    ("columns first", lambda p, ids, truth: (np.asfortranarray(p), ids, truth)),
    ("every other column", lambda p, ids, truth: (spaced(p), ids, truth)),
    ("every other id and label", lambda p, ids, truth: (p, spaced(ids), spaced(truth))),
    ("rows in reverse order in memory", lambda p, ids, truth: (np.ascontiguousarray(p[::-1])[::-1], ids, truth)),
    ("unaligned", lambda p, ids, truth: (unaligned(p), unaligned(ids), truth)),
    ("read-only", lambda p, ids, truth: (read_only(p), read_only(ids), read_only(truth))),
    ("big-endian", lambda p, ids, truth: (p.astype(">f4"), ids.astype(">i8"), truth)),
    ("long long ids", lambda p, ids, truth: (p, ids.astype(np.longlong), truth)),
]


@pytest.mark.parametrize("labels", [False, True])
@pytest.mark.parametrize("lay_out", [case[1] for case in LAYOUTS], ids=[case[0] for case in LAYOUTS])
def test_any_memory_layout_gives_the_bits_of_contiguous_arrays(lay_out, labels):
    probabilities, ids, truth = stream_data(12, 300, "30 interleaved")
    plain, other = opix.Stream(TRUST), opix.Stream(TRUST)
    for piece in (slice(0, 120), slice(120, 300)):
        given = lay_out(probabilities[:, piece], ids[piece], truth[piece])
        expected = plain.combine(probabilities[:, piece], ids[piece], true_labels=truth[piece], labels=labels)
        result = other.combine(given[0], given[1], true_labels=given[2], labels=labels)
        assert result.dtype == expected.dtype and result.tobytes() == expected.tobytes()
    assert other.checkpoint() == plain.checkpoint()


def test_a_stream_pickles_and_copies_as_its_checkpoint():
    probabilities, ids, _ = stream_data(11, 80, "30 interleaved", models=3)
    stream = small_stream()
    stream.combine(probabilities[:, :40], ids[:40])
    twin = pickle.loads(pickle.dumps(stream))
    copied = copy.copy(stream)
    rest = stream.combine(probabilities[:, 40:], ids[40:])
    assert np.array_equal(twin.combine(probabilities[:, 40:], ids[40:]), rest)
    assert np.array_equal(copied.combine(probabilities[:, 40:], ids[40:]), rest)
    assert twin.checkpoint() == stream.checkpoint() == copied.checkpoint()


def test_without_flows_there_is_nothing_to_keep():
    stream = small_stream(flows=False)
    probabilities, ids, _ = stream_data(9, 10, "30 interleaved", models=3)
    stream.combine(probabilities)
    assert stream.flows == []
    with pytest.raises(ValueError, match="no flows"):
        stream.combine(probabilities, ids)
    for call in (lambda: stream.forget([1]), lambda: stream.evict(1), stream.flow_states,
                 lambda: stream.put_flow_states({})):
        with pytest.raises(ValueError, match="no flows"):
            call()


BAD_CALLS = [
    ("probability", lambda p, ids: (np.where(np.arange(p.size).reshape(p.shape) == 13, np.nan, p), ids),
     r"model 'b' holds nan at sample 3; class-1 probabilities must lie in \[0, 1\]"),
    ("no flow ids", lambda p, ids: (p, None), "combine needs flow_ids"),
    ("short flow ids", lambda p, ids: (p, ids[:-1]), "one flow id per sample"),
    ("reserved flow id", lambda p, ids: (p, np.where(np.arange(ids.size) == 4, np.iinfo(np.int64).min, ids)),
     "holds -9223372036854775808 at sample 4"),
    ("models", lambda p, ids: (p[:2], ids), "2 rows but the stream has 3 models"),
    ("transposed", lambda p, ids: (p.T.copy(), ids), "looks transposed"),
]


@pytest.mark.parametrize("make_bad, message", [case[1:] for case in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_a_refused_batch_changes_nothing(make_bad, message):
    probabilities, ids, _ = stream_data(10, 30, "30 interleaved", models=3)
    stream = small_stream()
    stream.combine(probabilities[:, :20], ids[:20])
    before = stream.checkpoint()
    with pytest.raises(ValueError, match=message):
        stream.combine(*make_bad(probabilities[:, 20:], ids[20:]))
    assert stream.checkpoint() == before


@pytest.mark.parametrize("keywords, error, message", [
    ({"flows": 1}, TypeError, "flows must be True or False"),
    ({"bonuses": [(0.1, 0.2)] * 2}, ValueError, "bonuses has 2 entries"),
    ({"bonuses": [(0.1, float("nan"))] * 3}, ValueError, "bonuses of model 'a' must be finite"),
    ({"base_rate_choice": 2}, ValueError, "base_rate_choice must be 0"),
    ({"names": ["a", "a", "b"]}, ValueError, "must be unique"),
    ({"unknown": 1}, TypeError, "unknown setting 'unknown'"),
])
def test_a_stream_refuses_a_configuration(keywords, error, message):
    keywords = {"names": ["a", "b", "c"], **keywords}
    with pytest.raises(error, match=message):
        opix.Stream([0.8, 0.5, 0.3], **keywords)


def test_flow_states_of_a_flow_not_kept_is_a_key_error():
    stream = small_stream()
    with pytest.raises(KeyError, match="flow 3 is not kept"):
        stream.flow_states([3])
    assert stream.flow_states() == {}
