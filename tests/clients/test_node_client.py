"""Runs the Node client's own tests (clients/node/test/) with Node's test runner.

    test_node_client.py FILE...                      over the test build's fake (QC_CAPTURE_TEST)
    test_node_client.py --server KIND FILE...        against the helper (QC_CAPTURE) on a private
                                                     sound server of that kind

Without Node 18 or later it says so and ends with status 77 (skipped): the client is an addition
beside the helper, whose own tests need no Node."""

import argparse
import os
import shutil
import subprocess
import sys

import soundserver

SKIPPED = 77


def node_version(node):
    try:
        said = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=30).stdout
        return int(said.strip().lstrip("v").split(".")[0])
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", choices=soundserver.SERVERS)
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    node = shutil.which("node")
    if node is None:
        print("skipped: node is not installed (scripts/setup.sh --test installs it)")
        return SKIPPED
    version = node_version(node)
    if version is None or version < 18:
        print(f"skipped: the client needs Node 18 or later; {node} is {version}")
        return SKIPPED
    command = [node, "--test", *options.files]
    if options.server is None:
        return subprocess.run(command).returncode
    server = soundserver.make_server(options.server, [soundserver.Sink("main")])
    try:
        server.start()
        return subprocess.run(command, env=server.env()).returncode
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
