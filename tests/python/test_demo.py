"""The demo runs, writes its pictures to the folder it is told and nowhere else."""

import hashlib
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DEMO = REPO / "examples" / "combine_classifiers.py"


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else None


def test_demo_writes_to_the_folder_it_is_told(tmp_path):
    pytest.importorskip("sklearn", minversion="1.6")
    pytest.importorskip("matplotlib")
    committed = {path: digest(path) for path in (REPO / "docs").glob("*.png")}
    out = tmp_path / "pictures"
    done = subprocess.run(
        [sys.executable, str(DEMO), "--out", str(out), "--seeds", "2"], cwd=tmp_path, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in out.iterdir()) == ["trust_dynamics.png", "trust_under_attack.png"]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["pictures"]
    assert {path: digest(path) for path in committed} == committed
    for heading in ("Part 1", "Part 2 - the same over 2 seeds", "Part 3", "trust b", "soft voting", "opix combiner",
                    "opix, trust mode", "combiner settings: conflict_threshold=0.15, m=0.5, r=5"):
        assert heading in done.stdout


def test_demo_needs_a_folder(tmp_path):
    pytest.importorskip("sklearn", minversion="1.6")
    pytest.importorskip("matplotlib")
    done = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 2 and "--out" in done.stderr
