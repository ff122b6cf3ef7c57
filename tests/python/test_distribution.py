"""What the installed distribution says about itself: the version that
pyproject.toml declares, read back by opix, and the licence shipped with it."""

import importlib.metadata
import pathlib
import tomllib

import opix

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_declared_one():
    declared = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert opix.__version__ == declared, "the installed build is stale, or a second version source crept in"


def test_licence_travels_with_the_distribution():
    distribution = importlib.metadata.distribution("opix_cpp")
    assert distribution.metadata["License-Expression"] == "BSD-3-Clause"
    licence = [f for f in distribution.files or () if f.name == "LICENSE"]
    assert licence, "no LICENSE among the installed files"
    assert "Redistribution and use in source and binary forms" in licence[0].read_text()
