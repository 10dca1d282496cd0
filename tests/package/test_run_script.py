#!/usr/bin/env python3
"""scripts/run.sh as a newcomer runs it: on a fresh clone of this checkout's HEAD, with no sound
server reachable, it builds both programs, starts a private server, plays the spoken sample into it,
and the inspector's summary shows the sample arrived. Run again in the same clone, it says nothing
of the build (there is nothing to build), and Ctrl-C ends it with status 0 and a summary.

usage: test_run_script.py
Exits with 77 (skipped) where the source tree is not a git checkout.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_TIMEOUT = 540  # a build from scratch takes about a minute on two cores
# The run plays the sample three times between a second of silence on either side: a sample of at
# least 3 s (the spoken one, or the tone played where espeak-ng is missing) gives over 11 s.
MIN_SECONDS = 9.0
MIN_RMS_DBFS = -40.0  # the sample is around -21 dBFS; a null sink that carried nothing is -inf


def no_server_env(runtime):
    """The caller's environment with every way to a running sound server taken away: an empty
    runtime folder of its own, a server address where nothing listens, no session bus, no display."""
    env = dict(os.environ)
    for name in ("PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_COOKIE", "PULSE_CLIENTCONFIG", "PULSE_SINK",
                 "PULSE_SOURCE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                 "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update(XDG_RUNTIME_DIR=runtime, PULSE_SERVER=f"unix:{runtime}/no-server")
    return env


class Run:
    """scripts/run.sh in `folder`, its output collected; with `interrupt_after`, SIGINT reaches its
    whole process group (as Ctrl-C in a terminal) that many seconds after it starts playing."""

    def __init__(self, folder, env, interrupt_after=None):
        process = subprocess.Popen(["scripts/run.sh"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        stderr_lines = []
        playing = threading.Event()

        def read_stderr():
            for line in process.stderr:
                stderr_lines.append(line.rstrip("\n"))
                if line.startswith("run: playing"):
                    playing.set()
            playing.set()  # or never: no wait for it past the end

        reader = threading.Thread(target=read_stderr)
        reader.start()
        try:
            if interrupt_after is not None:
                playing.wait(RUN_TIMEOUT)
                time.sleep(interrupt_after)
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGINT)
            # The summary is far less than a pipe holds: read once the run has ended, so that a
            # run that hangs is ended by the timeout, its whole group with it.
            self.status = process.wait(RUN_TIMEOUT)
            self.stdout = process.stdout.read()
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            reader.join()
            process.stdout.close()
            process.stderr.close()
        self.stderr_lines = stderr_lines
        self.summary = dict(line.split(": ", 1) for line in self.stdout.splitlines() if ": " in line)

    def __str__(self):
        return "status {}\n--- standard error\n{}\n--- standard output\n{}".format(
            self.status, "\n".join(self.stderr_lines), self.stdout)

    def number(self, key, unit=""):
        value = self.summary.get(key, "")
        match = re.fullmatch(r"(-?[0-9.]+|-inf)" + (" " + unit if unit else ""), value)
        if not match:
            raise AssertionError(f"no {key!r} in the summary:\n{self}")
        return float(match.group(1))


class RunScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qc-run-")
        cls.clone = os.path.join(cls.folder, "clone")
        runtime = os.path.join(cls.folder, "runtime")
        os.mkdir(runtime, 0o700)
        cls.env = no_server_env(runtime)
        subprocess.run(["git", "clone", "--quiet", ROOT, cls.clone], check=True, timeout=120)
        cls.first = Run(cls.clone, cls.env)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def assert_captured(self, run, min_seconds):
        self.assertEqual(run.status, 0, run)
        self.assertGreaterEqual(run.number("seconds"), min_seconds, run)
        self.assertGreater(run.number("rms", "dBFS"), MIN_RMS_DBFS, run)
        self.assertEqual(run.number("dropped chunks"), 0, run)

    def assert_only_own_lines(self, run):
        """Nothing of CMake's or Ninja's: standard error carries the scripts' own lines, standard
        output the summary."""
        foreign = [line for line in run.stderr_lines if not line.startswith(("run: ", "setup: "))]
        foreign += [line for line in run.stdout.splitlines() if re.match(r"ninja|cmake|-- |\[\d+/\d+\]", line, re.I)]
        self.assertEqual(foreign, [], run)

    def test_a_fresh_clone_builds_both_programs_and_captures_the_spoken_sample(self):
        self.assert_captured(self.first, MIN_SECONDS)
        for program in ("quillcast-capture", "quillcast-inspect"):
            self.assertTrue(os.access(os.path.join(self.clone, "build", program), os.X_OK), program)
        self.assert_only_own_lines(self.first)
        self.assertIn("run: no sound server reachable; starting a private one with a null output",
                      self.first.stderr_lines)

    def test_run_again_says_nothing_of_the_build_and_ctrl_c_ends_it_with_a_summary(self):
        again = Run(self.clone, self.env, interrupt_after=3)
        self.assert_captured(again, 1.0)
        self.assert_only_own_lines(again)
        self.assertFalse([line for line in again.stderr_lines if "build" in line], again)


if __name__ == "__main__":
    if subprocess.run(["git", "-C", ROOT, "rev-parse", "--git-dir"], capture_output=True).returncode != 0:
        print("skipped: the source tree is not a git checkout", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
