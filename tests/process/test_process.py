#!/usr/bin/env python3
"""Process-level tests: the executable's test build run with real pipes, signals and terminals.

Usage: test_process.py CAPTURE_TEST_EXECUTABLE [unittest arguments]
"""
import fcntl
import json
import os
import pty
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from captureprocess import Capture, CaptureAssertions, descriptors, fake_environment
from framestream import decode_frames

EXECUTABLE = None
QUIET = 1.0     # a quiet stop ends the process within this many seconds of its cause
PATIENCE = 20   # safety net for anything else

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# The set-up failures: script, then the code and status the report must carry.
SET_UP_FAILURES = [
    ("fail=default_output:2003329396", "default_output", 2003329396),
    ("fail=output_uid:560947818", "output_uid", 560947818),
    ("uid=none", "missing_output_uid", -1),
    ("fail=create_tap:-50", "create_tap", -50),
    ("fail=tap_format:2003332927", "tap_format", 2003332927),
    ("rate=44100.5", "unsupported_format", -1),
    ("rate=7999", "unsupported_format", -1),
    ("flags=11", "unsupported_format", -1),
    ("bits=16 flags=12", "unsupported_format", -1),
    ("fail=create_aggregate:1852797029", "create_aggregate", 1852797029),
    ("fail=create_io:-2147483648", "create_io", INT32_MIN),
    ("fail=start_io:-10851", "start_io", -10851),
    ("fail=watch_output:2147483647", "watch_output", INT32_MAX),
    ("fail=watch_format:1", "watch_format", 1),
    # The output device's own watches: its rate and stream list read, and each listener installed.
    ("fail=output_rate:560947818", "watch_format", 560947818),
    ("fail=output_streams:2003332927", "watch_format", 2003332927),
    ("fail=watch_output_rate:-50", "watch_format", -50),
    ("fail=watch_output_streams:1937010544", "watch_format", 1937010544),
    ("fail=watch_output_alive:560227702", "watch_output", 560227702),
]

# Failures without a status ("output_closed" has tests of its own below).
OTHER_FAILURES = [
    ("change=output:30", "device_changed"),
    ("change=format:30", "device_changed"),
    ("change=rate:30", "device_changed"),
    ("change=alive:30", "device_changed"),
    ("change=restart:30", "device_changed"),
    ("change=outputrate:30", "device_changed"),
    ("change=outputstreams:30", "device_changed"),
    ("change=outputalive:30", "device_changed"),
    ("throw=default_output", "capture_failed"),
    ("throw=watch_format", "capture_failed"),
]


def report(code, status=None):
    line = {"type": "error", "code": code}
    if status is not None:
        line["status"] = status
    return line


class ProcessTestCase(CaptureAssertions, unittest.TestCase):
    def start(self, script="", **options):
        run = Capture(EXECUTABLE, fake_environment(script), **options)
        self.addCleanup(run.close)
        return run

    def running(self, script="", **options):
        run = self.start(script, **options)
        self.assertTrue(run.wait_for_frames(3, PATIENCE), "no frames")
        return run


class FailureReports(ProcessTestCase):
    def test_set_up_failures_carry_the_call_status_whether_or_not_input_has_ended(self):
        for script, code, status in SET_UP_FAILURES:
            for stdin in (subprocess.PIPE, subprocess.DEVNULL):
                with self.subTest(script=script, input_at_end=stdin == subprocess.DEVNULL):
                    self.assertReported(self.start(script, stdin=stdin).wait(PATIENCE), report(code, status))

    def test_other_failures_carry_no_status(self):
        for script, code in OTHER_FAILURES:
            with self.subTest(script=script):
                self.assertReported(self.start(script).wait(PATIENCE), report(code))

    def test_reader_closing_standard_output_is_reported_not_fatal(self):
        run = self.start(read_limit=50000)
        status, out, err = run.wait(PATIENCE)
        self.assertNotEqual(status, -signal.SIGPIPE)
        self.assertEqual((status, json.loads(err)), (1, report("output_closed")))
        self.assertEqual(len(out), 50000)
        decode_frames(out, cut_tail_allowed=True)

    def test_standard_output_closed_from_the_start(self):
        self.assertReported(self.start(stdout=None, closed=[1]).wait(PATIENCE), report("output_closed"))

    def test_standard_error_is_kept_for_the_report(self):
        # Descriptor 2 goes nowhere, so no library can write there; the report's own descriptor is
        # the parent's standard error, and no program the process might start inherits it. Read
        # from /proc on Linux, from lsof on macOS.
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        self.addCleanup(os.close, write)
        tied = descriptors(os.getpid())
        if not tied[read].same_pipe(tied[write]):
            self.skipTest(f"this system's lsof does not tell which pipe a descriptor is on: {tied[read]}, {tied[write]}")
        run = self.running("change=output:1500")
        stderr_pipe = descriptors(os.getpid())[run.proc.stderr.fileno()]
        theirs = descriptors(run.pid)
        self.assertEqual(theirs[2].name, "/dev/null", theirs)
        duplicates = [fd for fd, descriptor in theirs.items() if fd > 2 and descriptor.same_pipe(stderr_pipe)]
        self.assertEqual(len(duplicates), 1, theirs)
        close_on_exec = theirs[duplicates[0]].close_on_exec
        self.assertReported(run.wait(PATIENCE), report("device_changed"))
        if close_on_exec is None:
            self.skipTest("this system's lsof does not show whether a descriptor is closed on exec")
        self.assertTrue(close_on_exec)

    def test_standard_error_closed_still_exits_with_failure(self):
        status, _, _ = self.start("fail=create_tap:-50", closed=[2]).wait(PATIENCE)
        self.assertEqual(status, 1)


class Frames(ProcessTestCase):
    def test_notice_that_changes_nothing_keeps_capture_running(self):
        for script in ("notice=output:0", "notice=outputrate:0"):
            with self.subTest(script=script):
                run = self.running(script)
                self.assertTrue(run.wait_for_frames(30, PATIENCE), "capture stopped after a repeated notice")
                run.signal(signal.SIGTERM)
                self.assertQuiet(run.wait(QUIET))

    def test_frames_flow_numbered_from_zero_at_the_tap_rate(self):
        run = self.running("rate=44100 channels=2 audio=441")
        self.assertTrue(run.wait_for_frames(20, PATIENCE))
        run.signal(signal.SIGINT)
        status, out, err = run.wait(QUIET)
        self.assertEqual((status, err), (0, b""))
        frames = decode_frames(out)
        self.assertEqual({(rate, count) for rate, count, _ in frames}, {(44100, 441)})
        sequences = [sequence for _, _, sequence in frames]
        self.assertEqual(sequences[0], 0)
        self.assertEqual(sequences, sorted(set(sequences)))


class OutputDevice(ProcessTestCase):
    """The output device's own values, and a tap that stops delivering while another process plays."""

    def test_changed_value_is_reported_within_a_second_and_a_half(self):
        for value in ("outputrate", "outputstreams", "outputalive"):
            with self.subTest(value=value):
                run = self.start(f"change={value}:1000")
                self.assertTrue(run.wait_for_frames(1, PATIENCE), run.state())
                # The fake's clock starts before start-up, so the change comes at most 1 s from now.
                first_frame = time.monotonic()
                ended = run.wait(PATIENCE)
                self.assertLess(time.monotonic() - first_frame, 1.0 + 1.5)
                self.assertReported(ended, report("device_changed"))

    def test_quiet_tap_is_reported_only_while_another_process_plays(self):
        # All three at once: the stalled one is reported after 3 s of quiet and three looks; by then
        # the others have had as long.
        stalled = self.start("stall=500 others=playing")
        idle = self.start("audio=0 others=idle")
        delivering = self.start("others=playing")
        started = time.monotonic()
        self.assertReported(stalled.wait(PATIENCE), report("device_changed"))
        time.sleep(max(0.0, started + 7.0 - time.monotonic()))
        for run in (idle, delivering):
            self.assertIsNone(run.proc.poll(), run.state())
            run.signal(signal.SIGTERM)
            self.assertQuiet(run.wait(QUIET))


class QuietEnds(ProcessTestCase):
    def test_causes_while_running(self):
        causes = {
            "SIGTERM": lambda run: run.signal(signal.SIGTERM),
            "SIGINT": lambda run: run.signal(signal.SIGINT),
            "end of input": lambda run: run.close_stdin(),
            "SIGTERM and end of input": lambda run: (run.signal(signal.SIGTERM), run.close_stdin()),
            "SIGTERM and SIGINT": lambda run: (run.signal(signal.SIGTERM), run.signal(signal.SIGINT)),
            "SIGINT twice": lambda run: (run.signal(signal.SIGINT), run.signal(signal.SIGINT)),
        }
        for name, cause in causes.items():
            with self.subTest(cause=name):
                run = self.running()
                cause(run)
                self.assertQuiet(run.wait(QUIET))

    def test_input_that_has_ended_before_start_up(self):
        with tempfile.TemporaryFile() as empty:
            for name, options in {
                "/dev/null": {"stdin": subprocess.DEVNULL},
                "empty file": {"stdin": empty},
                "closed": {"stdin": None, "closed": [0]},
            }.items():
                with self.subTest(stdin=name):
                    self.assertQuiet(self.start(**options).wait(QUIET))

    def test_bytes_on_input_are_consumed_and_change_nothing(self):
        run = self.running()
        for _ in range(64):
            run.proc.stdin.write(b"\x00stop\n" * 4096)
            run.proc.stdin.flush()
        seen = len(run.frames)
        self.assertTrue(run.wait_for_frames(seen + 3, PATIENCE), "capture did not go on")
        run.close_stdin()
        self.assertQuiet(run.wait(QUIET))


class TerminalInput(ProcessTestCase):
    """Standard input on a terminal, alone or sharing its open file with standard output."""

    def terminal(self):
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        return controller, terminal

    def drain(self, controller):
        def read():
            try:
                while os.read(controller, 65536):
                    pass
            except OSError:
                pass
        threading.Thread(target=read, daemon=True).start()

    def test_typed_lines_then_end_of_file_or_hang_up(self):
        for ending in ("end of file", "hang-up"):
            with self.subTest(ending=ending):
                controller, terminal = pty.openpty()
                run = self.running(stdin=terminal)
                os.close(terminal)
                os.write(controller, b"typed words\n")
                seen = len(run.frames)
                self.assertTrue(run.wait_for_frames(seen + 3, PATIENCE), "input ended capture")
                if ending == "end of file":
                    os.write(controller, b"\x04")
                    self.assertQuiet(run.wait(QUIET))
                    os.close(controller)
                else:
                    os.close(controller)
                    self.assertQuiet(run.wait(QUIET))

    def test_shared_with_non_blocking_standard_output(self):
        controller, terminal = self.terminal()
        self.drain(controller)
        run = self.start(stdin=terminal, stdout=terminal)
        # Status flags belong to the open file, which this descriptor shares with the process.
        shared = os.dup(terminal)
        self.addCleanup(os.close, shared)
        os.close(terminal)
        # Wait until the writer has made the shared open file non-blocking, then wake the reader
        # so that its next read finds nothing and would block.
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and not self.non_blocking(shared):
            time.sleep(0.01)
        self.assertTrue(self.non_blocking(shared))
        os.write(controller, b"typed words\n")
        before, started = run.cpu_seconds(), time.monotonic()
        time.sleep(1.0)
        self.assertIsNone(run.proc.poll(), "a read that would block ended capture")
        # Not a timing requirement: a reader spinning on EAGAIN would burn a whole core.
        self.assertLess(run.cpu_seconds() - before, 0.5 * (time.monotonic() - started))
        os.write(controller, b"\x04")
        status, _, err = run.wait(QUIET)
        self.assertEqual((status, err), (0, b""))

    @staticmethod
    def non_blocking(descriptor):
        return fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_NONBLOCK != 0


class QueuedCauses(ProcessTestCase):
    """Causes that meet on the main queue while start-up is held up by a slow set-up call: the
    first one queued decides, a failed start is reported whatever came before it, and there is
    one stop and one exit."""

    CASES = [
        # name, script, options, cause sent during the slow call, expected report (None: quiet)
        ("signal while the capture object is made", "slow=hardware:800", {}, signal.SIGTERM, None),
        ("signal, then output failure", "slow=create_tap:800", {"stdout": None, "closed": [1]},
         signal.SIGTERM, None),
        ("end of input, then output failure", "slow=create_tap:800",
         {"stdin": subprocess.DEVNULL, "stdout": None, "closed": [1]}, None, None),
        ("device change, then signal", "slow=watch_format:800 change=output:0", {}, signal.SIGINT,
         report("device_changed")),
        ("device change, then end of input", "slow=watch_format:800 change=output:0", {}, "eof",
         report("device_changed")),
        ("output failure, then device change", "slow=watch_format:800 change=output:0",
         {"stdout": None, "closed": [1]}, None, report("output_closed")),
        ("signal, then set-up failure", "slow=create_tap:800 fail=create_tap:-50", {}, signal.SIGTERM,
         report("create_tap", -50)),
        ("end of input, then set-up failure", "slow=create_tap:800 fail=create_tap:-50", {}, "eof",
         report("create_tap", -50)),
        ("signal, then unexpected set-up failure", "slow=create_tap:800 throw=watch_format", {}, signal.SIGINT,
         report("capture_failed")),
    ]

    def test_first_cause_decides(self):
        for name, script, options, cause, expected in self.CASES:
            with self.subTest(name):
                run = self.start(script, **options)
                self.assertTrue(run.wait_until_signals_are_safe())
                time.sleep(0.3)
                if cause == "eof":
                    run.close_stdin()
                elif cause:
                    run.signal(cause)
                result = run.wait(PATIENCE)
                if expected is None:
                    self.assertQuiet(result)
                else:
                    self.assertReported(result, expected)


class OpenFileLimits(ProcessTestCase):
    """Open-file limits too low for libdispatch and capture: a run or one report, never a signal."""

    LIMITS = range(4, 21)

    def outcome(self, soft, hard):
        """The outcome, "ran" or "reported", and the soft limit it ran with; fails on anything else."""
        run = self.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
        if run.wait_for_frames(3, PATIENCE):
            raised = None  # where there is no /proc
            if os.path.exists(f"/proc/{run.pid}/limits"):
                with open(f"/proc/{run.pid}/limits") as limits:
                    raised = int(next(line for line in limits if line.startswith("Max open files")).split()[3])
            run.close_stdin()
            self.assertQuiet(run.wait(QUIET))
            return "ran", raised
        self.assertReported(run.wait(PATIENCE), report("capture_failed"))
        return "reported", None

    def test_hard_limit_as_low(self):
        outcomes = []
        for limit in self.LIMITS:
            with self.subTest(limit=limit):
                outcomes.append(self.outcome(limit, limit)[0])
        # The lowest limits are refused, and from some limit on, within the range, it runs.
        self.assertEqual(outcomes[0], "reported")
        self.assertEqual(outcomes, sorted(outcomes, key=lambda outcome: outcome == "ran"), outcomes)
        self.assertEqual(outcomes[-1], "ran")

    def test_low_soft_limit_under_a_higher_hard_one_is_raised_as_far_as_needed(self):
        hard = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 4096)
        if hard <= max(self.LIMITS):
            self.skipTest(f"hard open-file limit {hard}")
        for soft in self.LIMITS:
            with self.subTest(soft=soft):
                outcome, raised = self.outcome(soft, hard)
                self.assertEqual(outcome, "ran")
                if raised is not None:
                    self.assertTrue(soft <= raised <= max(self.LIMITS), raised)


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
