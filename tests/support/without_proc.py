#!/usr/bin/env python3
"""Runs a Python test script with /proc out of its sight, as on macOS, which has none: to the
script, every path under /proc is missing (os.stat, os.path.exists, open, os.listdir, os.readlink,
os.scandir and os.open say so). The programs it starts (the helper, ps, lsof) see the real one, as
their macOS counterparts see their own system.

    without_proc.py SCRIPT [ARGUMENTS...]

A test that reads /proc with no other way then fails here as it would on a Mac."""

import builtins
import errno
import io
import os
import runpy
import sys


def _hidden(path):
    if isinstance(path, int):
        return False  # an open descriptor, as os.stat(fd) takes
    try:
        path = os.fsdecode(path)
    except TypeError:
        return False
    path = os.path.normpath(os.path.abspath(path))
    return path == "/proc" or path.startswith("/proc/")


def _hide(function):
    def hiding(path, *args, **kwargs):
        if _hidden(path):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), os.fsdecode(path))
        return function(path, *args, **kwargs)

    hiding.__wrapped__ = function
    return hiding


def hide_proc():
    for name in ("stat", "lstat", "listdir", "readlink", "scandir", "open", "access"):
        setattr(os, name, _hide(getattr(os, name)))
    builtins.open = io.open = _hide(io.open)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: without_proc.py SCRIPT [ARGUMENTS...]")
    hide_proc()
    # Checked here so that a change of Python's internals cannot quietly leave /proc in sight.
    assert not os.path.exists("/proc/self/status") and not os.path.isdir("/proc")
    script = os.path.abspath(sys.argv[1])
    sys.argv = sys.argv[1:]
    sys.path[0] = os.path.dirname(script)
    runpy.run_path(script, run_name="__main__")
