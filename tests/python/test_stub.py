"""The typed stub that the build generates for opix_cpp, against the committed
reference tests/python/opix_cpp.pyi.ref.

The reference's first line names the nanobind version that rendered it. The
declared surface (classes, functions, methods, properties and their parameter
names) is compared whatever nanobind built the installed stub; the text itself
only when that nanobind is the reference's, since other versions may render
the same surface differently.

After an intended change of the surface, rebuild and install, then refresh
the reference with:  python3 tests/python/test_stub.py --update
"""

import ast
import pathlib
import subprocess
import sys

import pytest

import opix_cpp

REFERENCE = pathlib.Path(__file__).with_name("opix_cpp.pyi.ref")
HEADER = "# nanobind "


def installed_stub():
    return pathlib.Path(opix_cpp.__file__).with_name("opix_cpp.pyi")


def building_nanobind():
    """The version of the nanobind that built the installed module, as the build recorded it."""
    try:
        from opix import _build
    except ImportError:
        return None
    return _build.NANOBIND_VERSION


def read_reference():
    version_line, _, text = REFERENCE.read_text().partition("\n")
    assert version_line.startswith(HEADER), f"the reference must start with '{HEADER}<version>'"
    return version_line[len(HEADER) :], text


def surface(text):
    """Every declaration of a stub as (qualified name, kind, parameter names)."""
    declared = set()

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                declared.add((prefix + node.name, "class", ()))
                walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                decorators = {ast.unparse(d) for d in node.decorator_list}
                if "property" in decorators:
                    kind = "property"
                elif any(d.endswith(".setter") for d in decorators):
                    kind = "setter"
                else:
                    kind = "overload" if "overload" in decorators else "function"
                arguments = node.args
                names = [a.arg for a in arguments.posonlyargs + arguments.args + arguments.kwonlyargs]
                if kind == "setter":
                    names = names[:1]  # the value's own name is the renderer's choice
                defaults = len(arguments.defaults) + sum(d is not None for d in arguments.kw_defaults)
                declared.add((prefix + node.name, kind, (*names, f"{defaults} defaults")))

    walk(ast.parse(text).body, "")
    return declared


def test_stub_installed_beside_module_and_as_stub_package():
    stub = installed_stub()
    assert stub.is_file(), f"no stub beside the module at {stub}"
    package = stub.with_name("opix_cpp-stubs")
    assert (package / "__init__.pyi").read_text() == stub.read_text()
    assert (package / "py.typed").is_file()


def test_stub_declares_the_reference_surface():
    _, reference = read_reference()
    installed = surface(installed_stub().read_text())
    expected = surface(reference)
    assert sorted(installed - expected) == [] and sorted(expected - installed) == [], (
        "the module's surface differs from tests/python/opix_cpp.pyi.ref (added, missing)"
    )
    assert ("OPIX_cpp.predict_proba", "function", ("self", "class1_predictions", "0 defaults")) in installed


def test_stub_text_matches_reference():
    version, reference = read_reference()
    built_with = building_nanobind()
    if built_with is None:
        pytest.skip("the installed package does not record the nanobind version that built it")
    if built_with != version:
        pytest.skip(
            f"the stub was rendered by nanobind {built_with}, the reference by nanobind {version}; "
            "their text may differ for the same surface, which the surface test compares"
        )
    assert installed_stub().read_text() == reference


def rendered_docs(namespace, prefix=""):
    """Every docstring that help() shows for the module: functions, methods, properties and their accessors."""
    for name, value in vars(namespace).items():
        if name.startswith("__") and name != "__init__":
            continue
        if isinstance(value, type):
            yield from rendered_docs(value, f"{prefix}{name}.")
            continue
        parts = [value] + ([value.fget, value.fset] if isinstance(value, property) else [])
        for part in parts:
            if part is not None and getattr(part, "__doc__", None):
                yield prefix + name, part.__doc__


def test_rendered_signatures_name_python_types():
    # A property copies its getter's docstring when it is made: a type
    # registered later (Opinion after BSL_SM_cpp) would be named in C++.
    import pydoc

    docs = dict(rendered_docs(opix_cpp))
    assert "BSL_SM_cpp.trust" in docs and "OPIX_cpp.slmodels_dict" in docs
    leaked = {name: doc for name, doc in docs.items() if "::" in doc}
    assert leaked == {}, "signatures that name C++ types"
    text = pydoc.render_doc(opix_cpp, renderer=pydoc.plaintext)
    assert "::" not in text
    assert "trust(self) -> opix_cpp.Opinion" in pydoc.render_doc(opix_cpp.BSL_SM_cpp.trust, renderer=pydoc.plaintext)


def test_registration_order_is_kept():
    names = [name for name in vars(opix_cpp) if not name.startswith("_")]
    assert names == ["OPIX_cpp", "BSL_SM_cpp", "average_fusion", "modify_trust", "uncertainty_product", "Opinion"]


if __name__ == "__main__":
    if sys.argv[1:] != ["--update"]:
        sys.exit(f"usage: python3 {sys.argv[0]} --update   (rewrites {REFERENCE.name} from the installed stub)")
    version = building_nanobind()
    if version is None:
        sys.exit("the installed package does not record the nanobind version that built it; reinstall it")
    REFERENCE.write_text(f"{HEADER}{version}\n{installed_stub().read_text()}")
    print(f"wrote {REFERENCE} (nanobind {version})")


# The build renders the stubs by importing each module in an environment that
# may have no NumPy yet, so neither module may need NumPy to load.
@pytest.mark.parametrize("module", ["opix_cpp", "_opix_stream"])
def test_module_loads_without_numpy(module):
    blocked = f"import sys; sys.modules['numpy'] = None; import {module}"
    subprocess.run([sys.executable, "-c", blocked], check=True, capture_output=True, timeout=60)
