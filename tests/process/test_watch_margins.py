#!/usr/bin/env python3
"""The delivery watch's margins, the gap rule and the speed rule, over the fake, each case a run of
the test build for up to a minute. They all run at once, so that the test takes about a minute in
all; the fake stamps each delivery from its own schedule, so a busy machine does not change the
rate the helper measures.

Usage: test_watch_margins.py CAPTURE_TEST_EXECUTABLE [unittest arguments]
"""
import signal
import sys
import time
import unittest

from captureprocess import Capture, CaptureAssertions, fake_environment
from framestream import decode_frames

EXECUTABLE = None
MINUTE = 60.0
QUIET = 1.0

# Script, then the window (seconds after launch) within which it must end with "device_changed",
# or None where it must still run after a minute.
CASES = [
    # Before the first delivery: others playing, or the device's start held, are no report alone.
    ("start=12000 others=playing", None),
    ("audio=0 others=playing", (15.0, 30.0)),
    ("audio=0 others=playing goin=0", None),
    ("start=20000 others=playing goin=0", None),
    # After deliveries flowed: a quiet tap while others play, within 15 s of the stall.
    ("stall=500 others=playing", (0.5 + 5.0, 0.5 + 15.0)),
    # A paused device (its clock ran on) with nothing else playing, or others starting in the pause.
    ("pause=2000:20000", None),
    ("pause=1000:5000 others=playing:3000", None),
    # Frames at the wrong speed: half, 92 %, twice the 48 kHz of the headers; 109 % of 44.1 kHz.
    ("audio=240", (10.0, 25.0)),
    ("audio=441", (10.0, 25.0)),
    ("audio=960", (10.0, 25.0)),
    ("rate=44100 audio=480", (10.0, 25.0)),
    # Within 3 %: never.
    ("audio=470", None),
    ("audio=490", None),
    ("rate=44100 audio=441", None),
]


class WatchMargins(CaptureAssertions, unittest.TestCase):
    def test_each_case_ends_as_it_should_all_at_once(self):
        launched = time.monotonic()
        first_frame = {}
        runs = {}
        for script, _ in CASES:
            def note(_frame, script=script):
                first_frame.setdefault(script, time.monotonic() - launched)
            runs[script] = Capture(EXECUTABLE, fake_environment(script), on_frame=note)
            self.addCleanup(runs[script].close)
        ended_at = {}
        while time.monotonic() - launched < MINUTE:
            for script, run in runs.items():
                if script not in ended_at and run.proc.poll() is not None:
                    ended_at[script] = time.monotonic() - launched
            if all(script in ended_at for script, window in CASES if window):
                if time.monotonic() - launched >= MINUTE:
                    break
            time.sleep(0.1)

        for script, window in CASES:
            run = runs[script]
            with self.subTest(script=script):
                if window:
                    self.assertIn(script, ended_at, run.state())
                    low, high = window
                    self.assertGreaterEqual(ended_at[script], low)
                    self.assertLess(ended_at[script], high)
                    self.assertReported(run.wait(QUIET), {"type": "error", "code": "device_changed"})
                    continue
                self.assertNotIn(script, ended_at, run.state())
                run.signal(signal.SIGTERM)
                ended = run.wait(QUIET)
                self.assertQuiet(ended)
                # No gap: every chunk numbered one after the other, a paused device's included.
                sequences = [sequence for _, _, sequence in decode_frames(ended.out)]
                self.assertEqual(sequences, list(range(len(sequences))))
                if script.startswith("start=12000"):
                    self.assertGreater(first_frame[script], 11.5)
                    self.assertLess(first_frame[script], 14.0)


if __name__ == "__main__":
    EXECUTABLE = sys.argv.pop(1)
    unittest.main()
