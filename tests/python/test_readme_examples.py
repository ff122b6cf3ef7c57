"""The Python examples of the README: each runs as it stands, and mypy accepts
it with the installed stubs (where mypy is installed)."""

import importlib.util
import os
import pathlib
import re
import shutil
import site
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# Each example, with the libraries it needs besides NumPy and the package itself.
EXAMPLES = {
    "Quick start": [],
    "One call": [],
    "Tables of flows, on one machine or many": ["pandas"],
    "Data frames": ["pandas"],
    "scikit-learn": ["sklearn"],
    "Pictures of the trust dynamics": ["matplotlib"],
}


def example(heading):
    """The first python block after the heading."""
    text = README.read_text()
    start = re.search(rf"^#+ {re.escape(heading)}$", text, re.MULTILINE)
    assert start, f"no heading {heading!r} in the README"
    block = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL).search(text, start.end())
    assert block, f"no python block after {heading!r}"
    return block.group(1)


def needs(heading):
    for module in EXAMPLES[heading]:
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"the example needs {module}, which is not installed")


@pytest.mark.parametrize("heading", EXAMPLES)
def test_example_runs(heading, tmp_path):
    needs(heading)
    source = example(heading)
    (tmp_path / "example.py").write_text(source)
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    pytest.importorskip("mypy")
    return tmp_path_factory.mktemp("mypy_cache")


def mypy(source, directory, cache):
    (directory / "example.py").write_text(source)
    # Libraries without type information (scikit-learn) are taken as untyped;
    # a module without stubs would still be reported as not found.
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--disable-error-code=import-untyped", "example.py"]
    return subprocess.run(command, cwd=directory, capture_output=True, text=True, env=mypy_environment(directory))


def mypy_environment(directory):
    """None (the environment as it is) for an installed module, whose stub mypy finds in site-packages. An
    editable install keeps the module and its stub in its build folder behind an import hook that mypy does
    not follow: mypy is then pointed at a copy of that stub."""
    import opix_cpp

    stub = pathlib.Path(opix_cpp.__file__).with_name("opix_cpp.pyi")
    if stub.parent.resolve() in {pathlib.Path(path).resolve() for path in site.getsitepackages()}:
        return None
    stubs = directory / "stubs"
    stubs.mkdir(exist_ok=True)
    shutil.copy(stub, stubs / "opix_cpp.pyi")
    return {**os.environ, "MYPYPATH": str(stubs)}


@pytest.mark.parametrize("heading", EXAMPLES)
def test_mypy_accepts_example(heading, tmp_path, mypy_cache):
    needs(heading)
    source = example(heading)
    done = mypy(source, tmp_path, mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_sees_the_declared_types(tmp_path, mypy_cache):
    source = "import opix, opix_cpp\nopix_cpp.OPIX_cpp().m = 'high'\nopix.combine([[0.5]], [0.9], labels='yes')\n"
    done = mypy(source, tmp_path, mypy_cache)
    assert done.returncode == 1
    assert 'Incompatible types in assignment (expression has type "str", variable has type "float")' in done.stdout
    assert 'example.py:3: error: No overload variant of "combine" matches argument types' in done.stdout
