"""examples/distributed_flows.py runs the engines it finds, says which it skipped and why, and checks what it
runs against one process."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "distributed_flows.py"


@pytest.fixture(scope="module")
def example():
    pytest.importorskip("pandas")
    module_spec = importlib.util.spec_from_file_location("distributed_flows", EXAMPLE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    ("absent", "java", "no_spark", "present", "skipped"),
    [
        ((), "/usr/bin/java", False, ["dask", "spark"], []),
        (("pyspark",), "/usr/bin/java", False, ["dask"], ["Spark: pyspark not installed (pip install '.[spark]')"]),
        ((), None, False, ["dask"], ["Spark: no Java (no java on PATH, nor in JAVA_HOME)"]),
        ((), "/usr/bin/java", True, ["dask"], ["Spark: --no-spark"]),
        (("distributed",), "/usr/bin/java", False, ["spark"],
         ["Dask: distributed not installed (pip install '.[dask]')"]),
        (("dask", "distributed", "pyspark", "pyarrow"), None, False, [],
         ["Dask: dask, distributed, pyarrow not installed (pip install '.[dask]')",
          "Spark: pyspark, pyarrow not installed (pip install '.[spark]')"]),
    ],
)
def test_engines_found_and_skipped(example, monkeypatch, absent, java, no_spark, present, skipped):
    monkeypatch.setattr(example.importlib.util, "find_spec", lambda name: None if name in absent else object())
    monkeypatch.setattr(example.shutil, "which", lambda name: java)
    monkeypatch.setattr(example.os, "access", lambda path, mode: path is not None)
    monkeypatch.delenv("JAVA_HOME", raising=False)
    assert example.engines(no_spark) == (present, skipped)


def test_runs_dask_and_prints_one_table(tmp_path):
    for module in ("pandas", "pyarrow", "dask", "distributed"):
        pytest.importorskip(module)
    done = subprocess.run([sys.executable, str(EXAMPLE), "--rows", "20000", "--flows", "50", "--files", "4",
                           "--rounds", "1", "--no-spark"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "skipped Spark: --no-spark" in lines
    table = lines[lines.index(next(line for line in lines if line.startswith("best of 1 round(s)"))) + 1:]
    assert [line.split()[0] for line in table[:7]] == ["one", "Dask,", "Dask,", "Dask,", "Dask,", "Dask,", "Dask,"]
    assert table[0].endswith(" 1.000x")
    assert table[-1].startswith("results and counters bit-identical to one process")
