"""Silencing the process's standard output around a call.

opix_cpp writes its debugging printout with C stdio (printf, puts) straight
to file descriptor 1, past Python's sys.stdout; replacing sys.stdout does not
catch it, pointing the descriptor elsewhere does.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import sys
import threading
from collections.abc import Iterator

__all__ = ["quiet_stdout"]

# Held while this package points file descriptor 1 elsewhere or runs a
# debugging batch (which prints to it and switches a combiner's setting):
# the descriptor and the combiners are shared by the whole process, so one
# at a time. One lock for both, so that no two threads can take them in
# opposite orders; re-entrant, so that nested blocks put back what they
# found and a finalizer that runs in the holding thread goes through.
output_lock = threading.RLock()


def _c_fflush_all() -> None:
    """fflush(NULL): writes out the buffers of every C stdio output stream."""
    if sys.platform == "win32":  # pragma: no cover - the module is built for POSIX systems
        libc = ctypes.CDLL("ucrtbase")
    else:
        libc = ctypes.CDLL(None)
    libc.fflush.argtypes = [ctypes.c_void_p]
    libc.fflush.restype = ctypes.c_int
    libc.fflush(None)


def _flush_python_stdout() -> None:
    if sys.stdout is not None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):  # a closed or broken stream has nothing to lose
            pass


@contextlib.contextmanager
def quiet_stdout() -> Iterator[None]:
    """Send everything written to file descriptor 1 inside the block to the null device.

    On the way in, what Python and C stdio have buffered so far is written
    out first, so it still reaches the terminal; on the way out, C stdio's
    buffer is flushed into the null device before the descriptor is put back,
    also when the block raises, so that no buffered debugging text surfaces
    later. Python's own prints inside the block are discarded as well.

    The descriptor belongs to the whole process: while the block runs, the
    output of every thread is discarded. Blocks may be nested; blocks in
    different threads wait for each other. When descriptor 1 is closed (a
    daemon, ``cmd >&-``), the block opens it on the null device, so that
    nothing written inside lands in a file that happens to take number 1,
    and closes it again on the way out.
    """
    with output_lock:
        _flush_python_stdout()
        _c_fflush_all()
        try:
            saved: int | None = os.dup(1)
        except OSError as error:
            if error.errno != errno.EBADF:
                raise
            saved = None
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            if devnull != 1:  # with 1 closed, the null device may take its number
                try:
                    os.dup2(devnull, 1)
                finally:
                    os.close(devnull)
            try:
                yield
            finally:
                _flush_python_stdout()
                _c_fflush_all()
                if saved is None:
                    os.close(1)
                else:
                    os.dup2(saved, 1)
        finally:
            if saved is not None:
                os.close(saved)
