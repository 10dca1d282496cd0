"""Runs a command against a private sound server with one null sink:
with_server.py [--server pulseaudio|pipewire] <command>..."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulseserver import SERVERS, Sink, make_server  # noqa: E402

if __name__ == "__main__":
    arguments = sys.argv[1:]
    kind = SERVERS[0]
    if arguments[:1] == ["--server"] and len(arguments) >= 2:
        kind, arguments = arguments[1], arguments[2:]
    if not arguments or kind not in SERVERS:
        sys.exit(__doc__)
    with make_server(kind, [Sink("main")]) as server:
        sys.exit(subprocess.run(arguments, env=server.env()).returncode)
