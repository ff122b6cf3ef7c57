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
