"""Fixtures shared by the Python tests of opix_cpp."""

import pytest

from c_stdout import capture_c_stdout
from engines import client, spark  # noqa: F401  (fixtures of the adapters' tests)


@pytest.fixture
def c_stdout():
    """Context-manager factory capturing C-level standard output.

    Usage::

        def test_something(c_stdout):
            with c_stdout() as out:
                opinion.print_opinion()
            assert out.text == "b = 0.7, d = 0.2, u = 0.1, a = 0.5\\n"

    It can be entered several times in one test; each block gets its own
    capture.
    """
    return capture_c_stdout
