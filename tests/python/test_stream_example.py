"""examples/stream_folder.py, killed with SIGKILL at random points and restarted until it has consumed
every file, leaves the same output as a run left alone, which is that of opix.combine over the whole
stream: no row lost, none written twice."""

import json
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

import opix  # noqa: E402
from flow_tables import assert_bits_equal  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "stream_folder.py"
MODELS, MCC = ["forest", "svm", "bayes"], [0.92, 0.85, 0.60]


@pytest.fixture
def inbox(tmp_path):
    rng = np.random.default_rng(36)
    folder = tmp_path / "inbox"
    folder.mkdir()
    for number in range(40):
        rows = 300
        frame = pd.DataFrame({name: rng.random(rows) for name in MODELS})
        frame["flow"] = rng.integers(0, 60, rows)
        frame["row"] = np.arange(rows) + number * rows
        frame.to_parquet(folder / f"{number:04d}.parquet", index=False)
    return folder


def command(inbox, outbox, checkpoint):
    return [sys.executable, str(EXAMPLE), str(inbox), str(outbox), "--checkpoint", str(checkpoint)]


def output(outbox):
    names = sorted(path.name for path in outbox.iterdir())
    return names, pd.concat([pd.read_parquet(outbox / name) for name in names], ignore_index=True)


def done(state):
    """The number of files the checkpoint says are done."""
    return int(json.loads(state.read_bytes().split(b"\n", 1)[0])["done"][:4]) + 1 if state.exists() else 0


def test_killed_at_random_points_then_restarted(inbox, tmp_path):
    alone = subprocess.run(command(inbox, tmp_path / "alone", tmp_path / "alone.state"), capture_output=True,
                           text=True)
    assert alone.returncode == 0, alone.stderr

    rng = np.random.default_rng()
    state = tmp_path / "killed.state"
    run = command(inbox, tmp_path / "killed", state)
    # Killed three times, each once a random number of files are done, at a random point of the file after.
    for target in sorted(rng.choice(np.arange(1, 35), size=3, replace=False)):
        process = subprocess.Popen(run, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        while done(state) < target and process.poll() is None:
            time.sleep(0.001)
        time.sleep(rng.uniform(0, 0.01))
        process.send_signal(signal.SIGKILL)
        stderr = process.communicate()[1].decode()
        assert process.returncode == -signal.SIGKILL, stderr
        assert done(state) < 40
    last = subprocess.run(run, capture_output=True, text=True)
    assert last.returncode == 0, last.stderr

    names, got = output(tmp_path / "killed")
    assert (names, len(got)) == (sorted(path.name for path in inbox.iterdir()), 40 * 300)
    want_names, want = output(tmp_path / "alone")
    assert names == want_names
    pd.testing.assert_frame_equal(got, want)
    assert_bits_equal(got["probability"], want["probability"])
    whole = pd.concat([pd.read_parquet(inbox / name) for name in names], ignore_index=True)
    assert_bits_equal(got["probability"], opix.combine(whole[MODELS], MCC, flow_ids=whole["flow"].to_numpy()))
