"""Every Python example of the README and of docs/*.md: each runs as it stands, in a fresh folder, and mypy
accepts it with the installed stubs (where mypy is installed)."""

import ast
import importlib.util
import os
import pathlib
import re
import shutil
import site
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^#+ (.*)$", re.MULTILINE)


def examples():
    """(test id, source) of every python block, the id naming the document, the line and the heading above it."""
    found = []
    for document in DOCUMENTS:
        text = document.read_text()
        for block in BLOCK.finditer(text):
            headings = HEADING.findall(text, 0, block.start())
            line = text.count("\n", 0, block.start()) + 1
            found.append(pytest.param(block.group(1), id=f"{document.name}:{line} {headings[-1] if headings else ''}"))
    return found


EXAMPLES = examples()


def test_every_document_has_examples():
    assert {pathlib.Path(param.id.split(":")[0]).name for param in EXAMPLES} >= {"README.md", "guide.md"}


# What the companion's modules import only when they are used.
COMPANION_NEEDS = {"opix.plot": ["matplotlib"], "opix.dask": ["dask", "pandas"], "opix.spark": ["pyspark", "pyarrow"]}


def needs(source):
    """Skips an example whose imports are not installed (a full test run installs them all)."""
    for node in ast.walk(ast.parse(source)):
        names = [alias.name for alias in node.names] if isinstance(node, ast.Import) else \
            [node.module] if isinstance(node, ast.ImportFrom) and node.module else []
        for name in names:
            for module in [name.split(".")[0], *COMPANION_NEEDS.get(name, [])]:
                if importlib.util.find_spec(module) is None:
                    pytest.skip(f"the example needs {module}, which is not installed")
                if module == "pyspark" and shutil.which("java") is None:
                    pytest.skip("the example runs Spark, which needs Java")


@pytest.mark.parametrize("source", EXAMPLES)
def test_example_runs(source, tmp_path):
    needs(source)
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
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--disable-error-code=import-untyped",
               "example.py"]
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


# Calls whose declared types mypy cannot yet narrow as the examples use them; strict, so that the mark goes
# once the annotation is fixed.
TYPING_FAULTS = {
    "opix.spark.combine(": "opix.spark.combine returns a union whatever return_counters is: it needs overloads",
}


@pytest.mark.parametrize("source", EXAMPLES)
def test_mypy_accepts_example(source, tmp_path, mypy_cache, request):
    needs(source)
    for call, reason in TYPING_FAULTS.items():
        if call in source:
            request.applymarker(pytest.mark.xfail(reason=reason, strict=True))
    done = mypy(source, tmp_path, mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_sees_the_declared_types(tmp_path, mypy_cache):
    source = "import opix, opix_cpp\nopix_cpp.OPIX_cpp().m = 'high'\nopix.combine([[0.5]], [0.9], labels='yes')\n"
    done = mypy(source, tmp_path, mypy_cache)
    assert done.returncode == 1
    assert 'Incompatible types in assignment (expression has type "str", variable has type "float")' in done.stdout
    assert 'example.py:3: error: No overload variant of "combine" matches argument types' in done.stdout
