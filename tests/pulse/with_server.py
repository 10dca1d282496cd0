"""Runs a command against a private sound server with one null sink: with_server.py <command>..."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulseserver import PulseServer, Sink  # noqa: E402

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with PulseServer([Sink("main")]) as server:
        sys.exit(subprocess.run(sys.argv[1:], env=server.env()).returncode)
