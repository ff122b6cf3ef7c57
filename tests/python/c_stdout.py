"""Capture of what the process writes through C's stdio to file descriptor 1."""

import contextlib
import ctypes
import os
import sys
import tempfile

# The C library that the extension module's printf/puts write through.
_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]
_libc.fflush.restype = ctypes.c_int


class CapturedOutput:
    """What the process wrote to file descriptor 1 inside one ``with`` block.

    ``data`` (bytes) is filled in when the block ends, also when it ends with
    an exception; ``text`` is the same decoded as UTF-8.
    """

    def __init__(self):
        self.data = b""

    @property
    def text(self):
        return self.data.decode("utf-8")


@contextlib.contextmanager
def capture_c_stdout():
    """Capture the output of C's stdio (printf, puts) to standard output.

    The module prints its debugging text with printf, which goes to file
    descriptor 1 through C's own buffer and never through Python's
    sys.stdout, so neither capsys nor sys.stdout replacement sees it. This
    points descriptor 1 at a temporary file for the duration of the block,
    flushing C's buffer on the way in (so that earlier output is not
    captured) and on the way out (printf output is block-buffered when the
    descriptor is a file), then puts the previous descriptor back.

    Anything Python itself writes straight to descriptor 1 inside the block
    is captured too, so tests should not print from Python inside it.
    """
    if sys.stdout is not None:
        sys.stdout.flush()
    _libc.fflush(None)
    captured = CapturedOutput()
    saved_fd = os.dup(1)
    try:
        with tempfile.TemporaryFile() as sink:
            os.dup2(sink.fileno(), 1)
            try:
                yield captured
            finally:
                _libc.fflush(None)
                os.dup2(saved_fd, 1)
                sink.seek(0)
                captured.data = sink.read()
    finally:
        os.close(saved_fd)
