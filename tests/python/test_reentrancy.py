"""Python code that runs while the combiner lets go of a model.

Dropping the last reference to a model runs its finalizer (``__del__``, a
``weakref.finalize`` callback) and may run the cyclic collector, which walks
the combiner's registry. Such code may call any method of the combiner, from
this thread or another; nothing may crash, deadlock or see a half-changed
registry. Every case runs in a fresh interpreter with a timeout, so that a
crash or a hang fails the case instead of the test session. The same file
runs against a build of the module with AddressSanitizer and UBSan.
"""

import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = float(os.environ.get("OPIX_REENTRANCY_TIMEOUT", "60"))

PRELUDE = """
import gc, sys, threading, time, weakref
import numpy as np
import opix_cpp

events = []
finalized = []

class Model(opix_cpp.BSL_SM_cpp):
    def __del__(self):
        finalized.append(self.name)
        c = self.combiner
        FINALIZER

def make(name, cls=Model):
    m = cls()
    m.name = name
    m.trust_from_mcc(0.8)
    m.prediction_cache = np.array([0.9, 0.2, 0.7], dtype=np.float32)
    return m

def predict(c):
    out = np.empty(3, dtype=np.float32)
    try:
        c.predict_proba(out)
        events.append("predicted")
    except ValueError as error:  # every model may be gone by then
        events.append(str(error))

def registered(c, count=16):
    for i in range(count):
        m = make(f"m{i}")
        m.combiner = c  # a reference cycle through the registry
        c.add_model(m)
"""

# What a model's finalizer does; `c` is the combiner it was registered with.
FINALIZERS = {
    "allocates": "junk = [[] for _ in range(2000)]; gc.collect()",
    "reads the dict": "events.append(sorted(c.slmodels_dict))",
    "assigns the dict": "c.slmodels_dict = {'late': make('late', opix_cpp.BSL_SM_cpp)}",
    "clears bonuses": "c.clear_bonuses()",
    "predicts": "predict(c)",
    "adds a model": "c.add_model(make(f'late{len(events)}', opix_cpp.BSL_SM_cpp)); events.append('added')",
}

# How the last reference to the models is dropped.
OPERATIONS = {
    "remove_model": """
        c = opix_cpp.OPIX_cpp(); registered(c)
        for i in range(16):
            if f"m{i}" in c.slmodels_dict:  # a finalizer may have replaced the map
                c.remove_model(f"m{i}")
    """,
    "clear_all_models": """
        c = opix_cpp.OPIX_cpp(); registered(c)
        c.clear_all_models()
    """,
    "slmodels_dict emptied, then clear_all_models": """
        c = opix_cpp.OPIX_cpp(); registered(c)
        c.slmodels_dict = {}
        c.clear_all_models()
    """,
    "slmodels_dict assigned over": """
        c = opix_cpp.OPIX_cpp()
        held = {f"m{i}": make(f"m{i}") for i in range(16)}
        for m in held.values():
            m.combiner = c
        c.slmodels_dict = held
        del held, m
        c.slmodels_dict = {}
    """,
    "cycle collected": """
        c = opix_cpp.OPIX_cpp(); registered(c)
        del c
        gc.collect()
    """,
}


def run_snippet(code):
    """Runs `code` in a new interpreter; returns its stdout after a clean exit."""
    try:
        result = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT, env=os.environ
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung for {TIMEOUT:g} s")
    report = f"status {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert result.returncode == 0, report
    # An exception inside a finalizer is only printed, as "Exception ignored";
    # a sanitizer report may come without a failing status.
    for sign in ("Exception ignored", "Sanitizer", "runtime error"):
        assert sign not in result.stderr, report
    return result.stdout


def snippet(finalizer, body, finish="print('clean')"):
    prelude = PRELUDE.replace("FINALIZER", finalizer)
    return prelude + textwrap.dedent(body) + "\n" + finish + "\n"


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("finalizer", FINALIZERS)
def test_finalizer_calls_back_while_models_are_released(finalizer, operation):
    # Whatever the operation left registered goes with the combiner; then
    # every one of the 16 models must have been finalized.
    finish = "c = None\ngc.collect()\nprint('clean', set(finalized) == {f'm{i}' for i in range(16)})"
    out = run_snippet(snippet(FINALIZERS[finalizer], OPERATIONS[operation], finish))
    assert out.split() == ["clean", "True"]


def test_weakref_finalize_clears_bonuses_during_remove_model():
    code = snippet(
        "pass",
        """
        c = opix_cpp.OPIX_cpp()
        m = make("a", type("Plain", (opix_cpp.BSL_SM_cpp,), {}))  # weakly referable
        m.set_bonuses(0.2, 0.3)
        c.add_model(m)
        weakref.finalize(m, c.clear_bonuses)
        del m
        c.remove_model("a")
        assert str(c).endswith("nb_of_classifiers = 0")
        """,
    )
    assert run_snippet(code).startswith("clean")


def test_registry_state_seen_from_finalizers_is_consistent():
    # The finalizers run after the registry has changed, never halfway.
    code = snippet(
        "events.append((len(c.slmodels_dict), str(c).rsplit('= ', 1)[1]))",
        """
        c = opix_cpp.OPIX_cpp(); registered(c, 4)
        c.remove_model("m1")
        c.clear_all_models()
        """,
        finish="print(events)",
    )
    assert run_snippet(code).strip() == str([(3, "3")] + [(0, "0")] * 3)


def test_two_threads_with_a_finalizer_that_releases_the_gil():
    # One thread evaluates in a loop while another removes and re-adds models
    # whose finalizer sleeps (giving up the GIL) and logs.
    code = snippet(
        "time.sleep(0.001); events.append('finalized')",
        """
        c = opix_cpp.OPIX_cpp()
        keep = make("keep", opix_cpp.BSL_SM_cpp)
        c.add_model(keep)
        stop = threading.Event()

        def evaluate():
            out = np.empty(3, dtype=np.float32)
            while not stop.is_set():
                c.predict_proba(out)

        def churn():
            for round in range(200):
                m = make(f"m{round}")
                m.combiner = c
                c.add_model(m)
                del m
                c.remove_model(f"m{round}")
            stop.set()

        threads = [threading.Thread(target=evaluate), threading.Thread(target=churn)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in threads), "a thread is stuck"
        assert events.count("finalized") == 200, len(events)
        """,
    )
    assert run_snippet(code).startswith("clean")
