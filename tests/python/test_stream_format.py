"""The stream state format as docs/stream_format.md lays it out: every refusal, and corrupted data never restores."""

import struct
import zlib
from dataclasses import dataclass, field, replace

import numpy as np
import pytest

import opix

# --- the format, written from its table in docs/stream_format.md --------------


@dataclass
class Model:
    name: bytes
    b: float
    d: float
    u: float
    nclass_bonus: float
    pclass_bonus: float


@dataclass
class State:
    previous_prediction: float
    conflicting_models: int
    counts: list
    bonuses: list
    penalties: list


@dataclass
class Checkpoint:
    magic: bytes = b"OPIXSTRM"
    version: int = 1
    model_count: int | None = None  # None: len(models)
    flags: int = 1
    settings: tuple = (0.15, 0.5, 5.0, 0.5)
    base_rate_choice: int = 0
    models: list = field(default_factory=list)
    counters: list = field(default_factory=list)
    kept_samples: int = 0
    live: State | None = None
    flows: list = field(default_factory=list)  # (id, State, last_used)
    flow_count: int | None = None  # None: len(flows)
    tail: bytes = b""


def f32(value):
    return struct.pack("<f", value)


def configuration(c):
    out = struct.pack("<II", len(c.models) if c.model_count is None else c.model_count, c.flags)
    out += b"".join(map(f32, c.settings)) + struct.pack("<i", c.base_rate_choice)
    for m in c.models:
        out += struct.pack("<I", len(m.name)) + m.name
        out += b"".join(map(f32, (m.b, m.d, m.u, m.nclass_bonus, m.pclass_bonus)))
    return out


def state_bytes(s):
    return f32(s.previous_prediction) + struct.pack("<i", s.conflicting_models) + b"".join(
        map(f32, [*s.counts, *s.bonuses, *s.penalties]))


def encode(c):
    out = c.magic + struct.pack("<I", c.version) + configuration(c)
    out += b"".join(struct.pack("<4q", *counts) for counts in c.counters)
    out += struct.pack("<Q", c.kept_samples)
    if c.flags & 1:
        out += struct.pack("<Q", len(c.flows) if c.flow_count is None else c.flow_count)
        for flow_id, s, last_used in c.flows:
            out += struct.pack("<q", flow_id) + state_bytes(s) + struct.pack("<Q", last_used)
    else:
        out += state_bytes(c.live)
    out += c.tail
    return out + struct.pack("<I", zlib.crc32(out))


class Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, layout):
        values = struct.unpack_from("<" + layout, self.data, self.at)
        self.at += struct.calcsize("<" + layout)
        return values

    def state(self, n):
        prev, conflicting = self.take("fi")
        values = self.take(f"{3 * n}f")
        return State(prev, conflicting, list(values[:n]), list(values[n:2 * n]), list(values[2 * n:]))


def decode(data):
    assert zlib.crc32(data[:-4]) == struct.unpack("<I", data[-4:])[0]
    cur = Cursor(data)
    c = Checkpoint(magic=data[:8])
    cur.at = 8
    (c.version, n, c.flags) = cur.take("III")
    c.settings = cur.take("4f")
    (c.base_rate_choice,) = cur.take("i")
    for _ in range(n):
        (length,) = cur.take("I")
        name = data[cur.at:cur.at + length]
        cur.at += length
        c.models.append(Model(name, *cur.take("5f")))
    c.counters = [cur.take("4q") for _ in range(n)]
    (c.kept_samples,) = cur.take("Q")
    if c.flags & 1:
        (count,) = cur.take("Q")
        for _ in range(count):
            (flow_id,) = cur.take("q")
            s = cur.state(n)
            c.flows.append((flow_id, s, cur.take("Q")[0]))
    else:
        c.live = cur.state(n)
    assert cur.at == len(data) - 4
    return c


# --- streams to take apart ----------------------------------------------------

NAMES = ["a", "b", "c"]


def busy_stream(flows=True, samples=300, seed=0):
    rng = np.random.default_rng(seed)
    probabilities = rng.random((3, samples)).astype(np.float32)
    stream = opix.Stream([0.8, 0.5, 0.3], names=NAMES, flows=flows, bonuses=[(0.1, 0.2), (0.0, 0.0), (0.3, 0.0)])
    stream.combine(probabilities, rng.integers(0, 6, samples) if flows else None, true_labels=rng.random(samples) < .5)
    return stream


def test_the_layout_is_the_documented_one_and_crc_is_zlibs():
    for flows in (True, False):
        data = busy_stream(flows).checkpoint()
        parsed = decode(data)
        assert encode(parsed) == data
        assert [m.name for m in parsed.models] == [b"a", b"b", b"c"]
        assert parsed.kept_samples == (300 if flows else 0)
    assert zlib.crc32(b"123456789") == 0xCBF43926  # the check value the format's CRC-32 is held to


def test_every_bit_of_a_value_survives():
    """-0.0, subnormals and the largest float go through restore and back unchanged."""
    parsed = decode(busy_stream().checkpoint())
    tiny = struct.unpack("<f", struct.pack("<I", 1))[0]  # the smallest subnormal
    flow_id, s, last_used = parsed.flows[0]
    s = replace(s, counts=[2.5, tiny, 0.0], conflicting_models=2, bonuses=[-0.0, tiny, 3.4028234663852886e38],
                penalties=[-0.0, -tiny, 0.25])
    parsed.flows[0] = (flow_id, s, last_used)
    data = encode(parsed)
    assert opix.Stream.restore(data).checkpoint() == data
    # The per-flow state carries them the same.
    stream = opix.Stream.restore(data)
    again = busy_stream()
    again.put_flow_states(stream.flow_states([flow_id]))
    assert again.flow_states([flow_id]) == stream.flow_states([flow_id])


def changed(**fields):
    def change(c):
        return replace(c, **fields)
    return change


def in_flow(index, **fields):
    def change(c):
        flow_id, s, last_used = c.flows[index]
        last_used = fields.pop("last_used", last_used)
        flow_id = fields.pop("id", flow_id)
        c.flows[index] = (flow_id, replace(s, **fields), last_used)
        return c
    return change


def in_model(index, **fields):
    def change(c):
        c.models[index] = replace(c.models[index], **fields)
        return c
    return change


def counters_of(index, values):
    def change(c):
        c.counters[index] = values
        return c
    return change


INF, NAN = float("inf"), float("nan")

# Each: a change of a valid checkpoint (re-encoded with a correct CRC unless the bytes are edited), and the message.
REFUSALS = [
    ("magic", changed(magic=b"OPIXSTRX"), r"magic: the data does not begin with \"OPIXSTRM\""),
    ("version", changed(version=2), r"version: format version 2; this build reads version 1 only"),
    ("model count", changed(model_count=0), r"model count: is 0"),
    ("flags", changed(flags=3), r"flags: is 3; only bit 0"),
    ("setting", changed(settings=(0.15, INF, 5.0, 0.5)), r"configuration: m is inf; it must be a finite number"),
    ("mode", changed(base_rate_choice=2), r"configuration: base_rate_choice is 2"),
    ("trust", in_model(1, b=0.9, d=0.9, u=0.0), r"configuration: trust of model \"b\""),
    ("names", in_model(2, name=b"a"), r"configuration: model name \"a\" appears twice"),
    ("bonus", in_model(0, pclass_bonus=NAN), r"model 0 pclass_bonus: is nan; a stored value must be finite"),
    ("name not UTF-8", in_model(1, name=b"\xff"), r"model 1 name: is not UTF-8: no valid sequence begins at byte 0 of"),
    ("name with a surrogate", in_model(0, name=b"a\xed\xa0\x80"), r"model 0 name: is not UTF-8: .* at byte 1 of its 4"),
    ("name in an overlong form", in_model(2, name=b"\xc0\xaf"), r"model 2 name: is not UTF-8: .* at byte 0 of its 2"),
    ("name beyond U+10FFFF", in_model(2, name=b"\xf4\x90\x80\x80"), r"model 2 name: is not UTF-8: .* byte 0 of its 4"),
    ("name cut mid-character", in_model(1, name=b"b\xe2\x82"), r"model 1 name: is not UTF-8: .* at byte 1 of its 3"),
    ("counter", counters_of(1, (3, -1, 0, 0)), r"counters of model \"b\" pconflict_TP: is -1; a count is never"),
    ("previous prediction", in_flow(0, previous_prediction=NAN), r"flow 0 previous_prediction: is nan"),
    ("probability", in_flow(1, previous_prediction=1.5), r"flow 1 previous_prediction: is 1.5; a probability"),
    ("penalty", in_flow(2, penalties=[0.0, -INF, 0.0]), r"flow 2 penalties\[1\] \(model \"b\"\): is -inf"),
    ("negative count", in_flow(3, counts=[-1.0, 0.0, 0.0], conflicting_models=1),
     r"flow 3 conflict_counts\[0\] \(model \"a\"\): is -1; a conflict count is never negative"),
    ("conflicting models", in_flow(4, counts=[1.0, 0.0, 0.0], conflicting_models=2),
     r"flow 4 conflicting_models: is 2 but 1 of its conflict counts are not 0"),
    ("order", in_flow(1, id=0), r"flow 0 id: comes after flow 0; the records are sorted by id"),
    ("reserved id", in_flow(0, id=-2**63), r"flow record 0 id: is the smallest int64"),
    ("last use", in_flow(5, last_used=302), r"flow 5 last_used: is 302, after the stream's 300 samples"),
    ("flow count", changed(flow_count=7), r"flow count: is 7, more records than the data holds"),
    ("trailing bytes", changed(tail=b"\0"), r"length: 1 bytes follow the last field"),
]

EDITS = [
    ("crc", lambda data: data[:20] + bytes([data[20] ^ 1]) + data[21:], r"crc32: the stored CRC-32 0x"),
    ("short", lambda data: data[:10], r"length: it holds 10 bytes, fewer than the 16"),
    ("truncated", lambda data: data[:-1], r"crc32: .*\(corrupted or truncated\)"),
    ("not bytes", lambda data: data.decode("latin-1"), None),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_restore_refuses_with_the_flow_and_the_field(change, message):
    base = decode(busy_stream().checkpoint())
    assert [flow_id for flow_id, _, _ in base.flows] == list(range(6))
    with pytest.raises(ValueError, match="^checkpoint: " + message):
        opix.Stream.restore(encode(change(base)))


def test_names_of_every_utf8_length_restore():
    names = ["a", "\u00e9t\u00e9", "\u2192", "\U0001d11e\U0010ffff"]  # 1 to 4 bytes a character
    stream = opix.Stream([0.8, 0.5, 0.3, 0.6], names=names)
    stream.combine(np.full((4, 3), 0.5, dtype=np.float32), [1, 2, 1])
    assert opix.Stream.restore(stream.checkpoint()).names == names


@pytest.mark.parametrize("edit, message", [case[1:] for case in EDITS], ids=[case[0] for case in EDITS])
def test_restore_refuses_damaged_bytes(edit, message):
    data = edit(busy_stream().checkpoint())
    if message is None:
        with pytest.raises(TypeError, match="a checkpoint is bytes"):
            opix.Stream.restore(data)
        return
    with pytest.raises(ValueError, match="^checkpoint: " + message):
        opix.Stream.restore(data)


def test_without_flows_the_combiners_own_state_is_checked():
    base = decode(busy_stream(flows=False).checkpoint())
    base.live = replace(base.live, conflicting_models=base.live.conflicting_models + 1)
    with pytest.raises(ValueError, match=r"^checkpoint: combiner conflicting_models: is \d+ but"):
        opix.Stream.restore(encode(base))


def flow_blob(stream, flow_id):
    return stream.flow_states([flow_id])[flow_id]


def reblob(data, at, value):
    """A flow state with `value` at byte `at`, its CRC made right again."""
    body = data[:at] + value + data[at + len(value):-4]
    return body + struct.pack("<I", zlib.crc32(body))


def other_trust_stream():
    other = opix.Stream([0.8, 0.5, 0.31], names=NAMES)
    other.combine(np.full((3, 1), 0.5, dtype=np.float32), [0])
    return other


BLOB_REFUSALS = [
    ("model count", lambda s, blob: {0: reblob(blob, 12, struct.pack("<I", 2))},
     r"flow state: model count: is 2; this stream has 3 models"),
    ("configuration", lambda s, blob: {0: reblob(blob, 16, struct.pack("<I", 12345))},
     r"flow state: configuration crc32: the state was made by a stream of another configuration"),
    ("other stream", lambda s, blob: {0: flow_blob(other_trust_stream(), 0)}, r"flow state: configuration crc32"),
    ("key", lambda s, blob: {4: blob}, r"the state given for flow 4 is that of flow 0"),
    ("version", lambda s, blob: {0: reblob(blob, 8, struct.pack("<I", 9))}, r"flow state: version: format version 9"),
    ("crc", lambda s, blob: {0: blob[:-1] + bytes([blob[-1] ^ 0x80])}, r"flow state: crc32"),
    ("penalty", lambda s, blob: {0: reblob(blob, 36 + 4 * 7, f32(NAN))},
     r"flow state: flow 0 penalties\[1\] \(model \"b\"\): is nan"),
    ("not bytes", lambda s, blob: {0: "text"}, r"the state of flow 0 must be bytes"),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in BLOB_REFUSALS], ids=[c[0] for c in BLOB_REFUSALS])
def test_put_flow_states_refuses_before_it_puts_any(make, message):
    stream = busy_stream()
    before = stream.checkpoint()
    blob = flow_blob(stream, 0)
    assert len(blob) == 40 + 12 * 3
    mapping = {1: flow_blob(stream, 1), **make(stream, blob)}
    with pytest.raises((ValueError, TypeError), match=message):
        stream.put_flow_states(mapping)
    assert stream.checkpoint() == before


# --- corrupted data never restores, and nothing crashes -------------------------


def test_every_truncation_and_every_flipped_byte_is_refused():
    data = busy_stream(samples=40).checkpoint()
    for length in range(len(data)):
        with pytest.raises(ValueError):
            opix.Stream.restore(data[:length])
    rng = np.random.default_rng(1)
    for position in range(len(data)):
        flipped = bytearray(data)
        flipped[position] ^= int(rng.integers(1, 256))
        with pytest.raises(ValueError):
            opix.Stream.restore(bytes(flipped))
    blob = flow_blob(busy_stream(samples=40), 1)
    stream = busy_stream(samples=40)
    for position in range(len(blob)):
        flipped = bytearray(blob)
        flipped[position] ^= 0x10
        with pytest.raises(ValueError):
            stream.put_flow_states({1: bytes(flipped)})


def test_forged_bytes_with_a_right_crc_are_refused_or_give_a_sound_stream():
    """Random bytes changed and the CRC made right again: restore either refuses or gives a stream that evaluates."""
    data = busy_stream(samples=40).checkpoint()
    rng = np.random.default_rng(2)
    probabilities = rng.random((3, 20)).astype(np.float32)
    restored = 0
    for _ in range(1500):
        body = bytearray(data[:-4])
        for position in rng.integers(8, len(body), int(rng.integers(1, 4))):
            body[position] = int(rng.integers(0, 256))
        if rng.random() < 0.2:
            body = body[:int(rng.integers(12, len(body)))]
        forged = bytes(body) + struct.pack("<I", zlib.crc32(body))
        try:
            stream = opix.Stream.restore(forged)
        except ValueError:
            continue
        restored += 1
        result = stream.combine(probabilities, rng.integers(0, 8, 20))
        assert np.all((result >= 0) & (result <= 1))
    assert restored > 0, "some forgeries should be values a stream can hold"
