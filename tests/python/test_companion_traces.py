"""opix.trace, opix.collect_traces and opix.quiet_stdout: the traces of a
debugging batch, collected while its printout is kept off file descriptor 1."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import opix
import opix_cpp

NAMES = ["forest", "svm", "bayes"]
MCC = [0.9, 0.7, 0.4]


@pytest.fixture
def probabilities():
    rng = np.random.default_rng(11)
    return rng.random((3, 25)).astype(np.float32)


def hand_built(probabilities, mode):
    combiner = opix_cpp.OPIX_cpp(conflict_threshold=0.15, m=0.5, r=5.0, trust_restore_speed=0.5, base_rate_choice=mode)
    for name, row, mcc in zip(NAMES, probabilities, MCC):
        model = opix_cpp.BSL_SM_cpp()
        model.name = name
        model.trust_from_mcc(mcc)
        model.prediction_cache = row
        combiner.add_model(model)
    return combiner


@pytest.mark.parametrize("mode", [0, 1], ids=["prior", "trust"])
def test_traces_are_those_of_a_debugging_batch_without_its_printout(c_stdout, probabilities, mode):
    reference = hand_built(probabilities, mode)
    reference.enable_debugging = True
    with c_stdout() as printout:
        reference.predict_proba(np.empty(25, dtype=np.float32))
    assert printout.text.count("Iteration") == 25

    own = hand_built(probabilities, mode)
    with c_stdout() as out:
        collected = opix.collect_traces(own, 25, names=NAMES)
        traced = opix.trace(probabilities, MCC, names=NAMES, base_rate_choice=mode)
    assert out.text == ""
    assert own.enable_debugging is False

    for traces in (collected, traced):
        assert traces.names == tuple(NAMES)
        np.testing.assert_array_equal(traces.penalties, reference.slm_penalties)
        np.testing.assert_array_equal(traces.distance_to_average, reference.slm_dist_to_avg)
        np.testing.assert_array_equal(traces.uncertainty, reference.slm_uncertainty[:3])
        np.testing.assert_array_equal(traces.final_uncertainty, reference.slm_uncertainty[3])
        np.testing.assert_array_equal(traces.weights, reference.slm_weights[:3])
        if mode == 0:
            np.testing.assert_array_equal(traces.previous_prediction_weight, reference.slm_weights[3])
        else:
            assert traces.previous_prediction_weight is None
    assert np.any(collected.penalties > 0), "the batch should put models in conflict"
    np.testing.assert_array_equal(traced.probabilities, opix.combine(probabilities, MCC, base_rate_choice=mode))


def test_collect_traces_names_and_refusals(probabilities):
    traces = opix.collect_traces(hand_built(probabilities, 0), 25)
    assert traces.names == ("model_0", "model_1", "model_2")
    with pytest.raises(ValueError, match="names has 2 entries but the combiner has 3 models"):
        opix.collect_traces(hand_built(probabilities, 0), 25, names=NAMES[:2])
    with pytest.raises(ValueError, match="non-negative int"):
        opix.collect_traces(hand_built(probabilities, 0), -1)


def run_with_buffered_c_stdout(code):
    """Runs `code` in a fresh interpreter whose standard output is a pipe and
    whose C stdio buffers it (PYTHONUNBUFFERED would make C stdio unbuffered
    and hide a missing flush); returns what reached the pipe. A child that
    hangs fails the test after two minutes."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


PREAMBLE = """
    import os
    import numpy as np
    import opix
    import opix_cpp
"""


def test_descriptor_comes_back_and_buffer_is_dropped_when_the_batch_raises():
    # Sample 0 is printed in full; in sample 1 model a is in conflict, and the
    # fusion fails on c's modified trust, set out of range by hand, while
    # sample 0's text sits in C's buffer.
    out = run_with_buffered_c_stdout(
        PREAMBLE
        + """
    combiner = opix_cpp.OPIX_cpp(conflict_threshold=0.2)
    for name, row in (("a", [0.5, 0.0]), ("b", [0.5, 1.0]), ("c", [0.5, 1.0])):
        model = opix_cpp.BSL_SM_cpp()
        model.name = name
        model.set_initial_trust_opinion(0.6, 0.2, 0.2)
        model.prediction_cache = np.array(row, dtype=np.float32)
        combiner.add_model(model)
    model.modified_trust.b = 1.5
    try:
        opix.collect_traces(combiner, 2)
    except ValueError as error:
        assert "must be in range" in str(error)
    else:
        raise AssertionError("the batch should fail")
    assert combiner.enable_debugging is False
    assert len(combiner.slm_uncertainty[-1]) == 1  # sample 0 done, sample 1 failed
    os.write(1, b"after\\n")
    """
    )
    assert out == "after\n"


def test_quiet_stdout_keeps_earlier_output_and_nests():
    out = run_with_buffered_c_stdout(
        PREAMBLE
        + """
    opinion = opix_cpp.Opinion(0.5, 0.25, 0.25, 0.5)
    opinion.print_opinion()  # still in C's buffer when the block starts
    print("python")  # still in Python's buffer
    with opix.quiet_stdout():
        opinion.print_opinion()
        with opix.quiet_stdout():
            os.write(1, b"inner\\n")
        print("outer")
        opinion.print_opinion()
    os.write(1, b"visible\\n")
    """
    )
    # Which of the two buffers comes out first on the way in is not fixed.
    assert sorted(out.splitlines()) == ["b = 0.5, d = 0.25, u = 0.25, a = 0.5", "python", "visible"]


def test_works_when_descriptor_1_is_closed(tmp_path):
    sink = tmp_path / "sink"
    out = run_with_buffered_c_stdout(
        PREAMBLE
        + f"""
    import errno

    def descriptor_1_closed():
        try:
            os.fstat(1)
        except OSError as error:
            return error.errno == errno.EBADF
        return False

    os.close(1)
    traces = opix.trace(np.float32([[0.2, 0.9, 0.4], [0.8, 0.1, 0.6]]), [0.9, 0.5])
    assert traces.n_samples == 3
    with opix.quiet_stdout():
        print("python")
        with opix.quiet_stdout():
            opix_cpp.Opinion(0.5, 0.25, 0.25, 0.5).print_opinion()
    assert descriptor_1_closed()
    # A file opened now takes number 1: nothing buffered inside the blocks
    # may follow it there when the interpreter exits.
    assert os.open({str(sink)!r}, os.O_WRONLY | os.O_CREAT) == 1
    """
    )
    assert out == ""
    assert sink.read_text() == ""


def test_threads_take_turns_and_restore_the_setting():
    # A tiny switch interval lets the threads interleave inside every call.
    out = run_with_buffered_c_stdout(
        PREAMBLE
        + """
    import sys
    import threading
    import time

    sys.setswitchinterval(1e-6)
    rows = np.random.default_rng(5).random((3, 300)).astype(np.float32)
    mcc = [0.9, 0.6, 0.3]
    shared = opix_cpp.OPIX_cpp()
    for name, row, value in zip("abc", rows, mcc):
        model = opix_cpp.BSL_SM_cpp()
        model.name = name
        model.trust_from_mcc(value)
        model.prediction_cache = row
        shared.add_model(model)
    expected = opix.trace(rows, mcc)
    failures = []

    def work():
        try:
            for _ in range(25):
                assert opix.collect_traces(shared, 300).penalties.shape == (3, 300)
                np.testing.assert_array_equal(opix.trace(rows, mcc).penalties, expected.penalties)
                with opix.quiet_stdout():  # the same lock, taken again by the same thread
                    print("python")
                    opix.collect_traces(shared, 300, quiet=False)
        except BaseException as error:
            failures.append(repr(error))

    threads = [threading.Thread(target=work, daemon=True) for _ in range(4)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 60
    for thread in threads:
        thread.join(timeout=max(deadline - time.monotonic(), 0))
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert not failures, failures
    assert shared.enable_debugging is False
    os.write(1, b"after\\n")
    """
    )
    assert out == "after\n"


# Windows and chunks: a long trace runs as several batches whose state carries
# over, so every piece equals the same slice of one full debugging batch.

FIVE = [0.9, 0.8, 0.7, 0.6, 0.5]


@pytest.fixture(scope="module")
def long_batch():
    """Five members over 3,000 samples; one contradicts another for a stretch, so penalties come and go."""
    rng = np.random.default_rng(21)
    rows = rng.random((5, 3000)).astype(np.float32)
    rows[4, 1000:1600] = 1.0 - rows[0, 1000:1600]
    truth = rng.random(3000) < 0.5
    return rows, truth


def assert_same_traces(part, full, start, stop):
    assert part.start == start and part.n_samples == stop - start
    np.testing.assert_array_equal(part.samples, np.arange(start, stop))
    for name in ("probabilities", "final_uncertainty"):
        np.testing.assert_array_equal(getattr(part, name), getattr(full, name)[start:stop])
    for name in ("penalties", "weights", "uncertainty", "distance_to_average"):
        np.testing.assert_array_equal(getattr(part, name), getattr(full, name)[:, start:stop])
    if full.previous_prediction_weight is None:
        assert part.previous_prediction_weight is None
    else:
        np.testing.assert_array_equal(part.previous_prediction_weight, full.previous_prediction_weight[start:stop])


def one_batch(rows, truth, mode, flow_ids=None):
    """The reference: one debugging batch over every sample, on a combiner built by hand."""
    combiner = opix_cpp.OPIX_cpp(conflict_threshold=0.15, m=0.5, r=5.0, trust_restore_speed=0.5, base_rate_choice=mode)
    models = []
    for index, (row, mcc) in enumerate(zip(rows, FIVE)):
        model = opix_cpp.BSL_SM_cpp()
        model.name = f"model_{index}"
        model.trust_from_mcc(mcc)
        model.prediction_cache = row
        combiner.add_model(model)
        models.append(model)
    combiner.compare_to_true_labels = True
    combiner.true_labels = truth
    if flow_ids is not None:
        combiner.multi_flow = True
        combiner.id_list = np.asarray(flow_ids, dtype=np.int64)
    traces = opix.collect_traces(combiner, rows.shape[1])
    counters = {m.name: (m.pcumulative_conflict, m.pconflict_TP, m.ncumulative_conflict, m.nconflict_TN)
                for m in models}
    return traces, counters


@pytest.mark.parametrize("mode", [0, 1], ids=["prior", "trust"])
def test_window_and_chunks_equal_slices_of_one_batch(long_batch, mode):
    rows, truth = long_batch
    full, counters = one_batch(rows, truth, mode)
    assert np.any(full.penalties > 0)

    # In small chunks: the same traces, and the chunks' counters add up to the batch's.
    chunked = opix.trace(rows, FIVE, true_labels=truth, base_rate_choice=mode, chunk_size=257)
    assert_same_traces(chunked, full, 0, 3000)
    assert {name: tuple(value) for name, value in chunked.counters.items()} == counters
    assert sum(sum(value) for value in counters.values()) > 0

    for start, stop in [(1200, 1500), (0, 10), (2999, 3000), (1500, 1500), (0, 3000)]:
        part = opix.trace(rows, FIVE, true_labels=truth, base_rate_choice=mode, window=(start, stop), chunk_size=128)
        assert_same_traces(part, full, start, stop)
        assert_same_traces(full.window(start, stop), full, start, stop)


def test_window_with_flows_cuts_one_batch(long_batch):
    rows, truth = long_batch
    flows = np.random.default_rng(4).integers(0, 7, size=3000)
    full, counters = one_batch(rows, truth, 0, flow_ids=flows)
    part = opix.trace(rows, FIVE, flow_ids=flows, true_labels=truth, window=(1100, 1400), chunk_size=64)
    assert_same_traces(part, full, 1100, 1400)
    # The flows' batch ran from sample 0 to the window's end: its counters are that batch's.
    _, up_to_stop = one_batch(rows[:, :1400], truth[:1400], 0, flow_ids=flows[:1400])
    assert {name: tuple(value) for name, value in part.counters.items()} == up_to_stop


FLOW_KEYS = {  # the flows numbered 0 to 6, under keys of several kinds
    "ints": lambda numbers: numbers.tolist(),
    "text": lambda numbers: [f"flow-{n}" for n in numbers],
    "tuples": lambda numbers: [("10.0.0.1", 1000 + int(n)) for n in numbers],
}


@pytest.mark.parametrize("kind", FLOW_KEYS)
def test_one_flow_of_a_batch_with_flows(long_batch, kind):
    rows, truth = long_batch
    numbers = np.random.default_rng(5).integers(0, 7, size=3000)
    keys = FLOW_KEYS[kind](numbers)
    key = keys[int(np.flatnonzero(numbers == 3)[0])]
    full, _ = one_batch(rows, truth, 0, flow_ids=numbers)
    mine = np.flatnonzero(numbers == 3)
    part = opix.trace(rows, FIVE, flow_ids=keys, true_labels=truth, flow=key)
    np.testing.assert_array_equal(part.samples, mine)
    for name in ("probabilities", "final_uncertainty"):
        np.testing.assert_array_equal(getattr(part, name), getattr(full, name)[mine])
    for name in ("penalties", "weights", "uncertainty", "distance_to_average"):
        np.testing.assert_array_equal(getattr(part, name), getattr(full, name)[:, mine])
    assert part.flow == key and repr(part).endswith(f"'prior' mode, flow {key!r}>")
    # The same from traces at hand, and a window of it in sample numbers.
    every = opix.trace(rows, FIVE, flow_ids=keys, true_labels=truth)
    np.testing.assert_array_equal(every.of_flow(key).penalties, part.penalties)
    inside = mine[(mine >= 1000) & (mine < 2000)]
    np.testing.assert_array_equal(part.window(1000, 2000).samples, inside)
    np.testing.assert_array_equal(part.window(1000, 2000).weights, full.weights[:, inside])


def test_following_a_flow_refusals(long_batch):
    rows, truth = long_batch
    flows = np.arange(3000) % 7
    with pytest.raises(ValueError, match="flow= follows one flow of flow_ids: pass the batch's flow_ids too"):
        opix.trace(rows, FIVE, flow=3)
    with pytest.raises(ValueError, match="flow 'x' has no sample among samples 0 to 99"):
        opix.trace(rows, FIVE, flow_ids=flows, flow="x", window=(0, 100))
    with pytest.raises(ValueError, match="these traces have no flows"):
        opix.trace(rows[:, :10], FIVE).of_flow(3)


def test_a_traces_repr_is_a_summary(long_batch):
    rows, _ = long_batch
    traces = opix.trace(rows, FIVE, flow_ids=np.arange(3000) % 7, window=(100, 3000), base_rate_choice="trust")
    assert repr(traces) == (
        "<TrustTraces: 5 models (model_0, model_1, model_2, model_3, model_4), 2,900 samples (100 to 2,999), "
        "'trust' mode, 7 flows>"
    )


def test_progress_is_reported_between_chunks(long_batch, capfd):
    rows, _ = long_batch
    seen = []
    opix.trace(rows, FIVE, window=(500, 2500), chunk_size=600, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(600, 2000), (1200, 2000), (1800, 2000), (2000, 2000)]
    opix.trace(rows[:, :100], FIVE, progress=True)
    assert capfd.readouterr().err.endswith("[opix.trace] 100 / 100 samples traced (100%)\n")
    opix.trace(rows, FIVE, chunk_size=100)  # None: only for long traces on a terminal
    opix.trace(rows, FIVE, progress=False)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(window=(5, 2)), ValueError, r"0 <= start <= stop <= 3000"),
        (dict(window=(0, 3001)), ValueError, r"0 <= start <= stop <= 3000"),
        (dict(window=(-1, 2)), ValueError, r"0 <= start <= stop"),
        (dict(window=(0.0, 2)), TypeError, r"pair \(start, stop\) of ints"),
        (dict(window=5), TypeError, r"pair \(start, stop\) of sample indices"),
        (dict(chunk_size=0), ValueError, "chunk_size must be a positive int"),
    ],
    ids=["reversed", "past-the-end", "negative", "float", "not-a-pair", "chunk-zero"],
)
def test_window_refusals(long_batch, kwargs, error, match):
    rows, _ = long_batch
    with pytest.raises(error, match=match):
        opix.trace(rows, FIVE, **kwargs)


def test_traces_window_refusals(long_batch):
    rows, _ = long_batch
    part = opix.trace(rows, FIVE, window=(100, 200))
    with pytest.raises(ValueError, match=r"not within the traced samples \[100, 200\)"):
        part.window(50, 150)
    with pytest.raises(TypeError, match="two ints"):
        part.window(100.0, 150)


def test_a_window_at_the_end_of_a_long_batch_is_quick():
    # 10^6 samples x 5 members: the samples before the window run without
    # debugging (which would take a minute here), so this takes about half a
    # second; the bound leaves room for a slow machine.
    import time

    rows = np.random.default_rng(8).random((5, 10**6), dtype=np.float32)
    started = time.perf_counter()
    part = opix.trace(rows, FIVE, window=(10**6 - 1000, 10**6))
    assert time.perf_counter() - started < 5.0
    assert part.start == 10**6 - 1000 and part.penalties.shape == (5, 1000)


def test_long_traces_hold_one_chunk_of_python_floats_at_a_time():
    # The module hands a trace over as lists of Python floats (32 bytes a
    # value): read all at once, 20,000 samples x 5 members would peak at
    # about 14 MB of them; chunk by chunk, only the float32 result (1.8 MB)
    # and one chunk's lists stay.
    import tracemalloc

    rows = np.random.default_rng(9).random((5, 20_000)).astype(np.float32)
    tracemalloc.start()
    try:
        traces = opix.trace(rows, FIVE, chunk_size=2048)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert traces.n_samples == 20_000
    assert peak < 4_000_000, f"peak {peak / 1e6:.1f} MB"
