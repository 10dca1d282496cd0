"""What the applications play, as they play it: the capture on Linux takes each application's stream
before the output's volume and mute, and keeps one unbroken time line while applications come and go.
With --native the sink is made by PipeWire itself, as a desktop's session manager makes a sound card's:
its monitor is before its volume and mute, and the capture records that monitor alone.

Usage: test_application_audio.py <path to quillcast-capture> [--server pulseaudio|pipewire] [--native]
                                 [unittest arguments]
"""

import argparse
import cmath
import math
import sys
import time
import unittest

from captureprocess import Capture
from soundserver import SERVERS, Sink, TonePlayer, make_server

PRODUCT = None
SERVER = SERVERS[0]
NATIVE = False
RATE = 48000
FIRST_FRAME_TIMEOUT = 20.0
# A level change takes a fragment or two to reach the capture; measure well after it.
SETTLE = 0.5
JOIN = 1.0
# Longer than any test here plays.
PLAYED = 40
WINDOW = 1.0
LEVEL_TOLERANCE_DB = 0.5


def tone_level(samples, frequency, rate=RATE):
    """The amplitude of one sine component, over a whole number of its cycles."""
    cycles = int(len(samples) * frequency / rate)
    count = int(cycles * rate / frequency)
    if count == 0:
        return 0.0
    step = -2j * math.pi * frequency / rate
    total = sum(x * cmath.exp(step * n) for n, x in enumerate(samples[:count]))
    return 2 * abs(total) / count


def db(ratio):
    return 20 * math.log10(ratio) if ratio > 0 else -math.inf


class ApplicationAudioTest(unittest.TestCase):
    def setUp(self):
        self.server = make_server(SERVER, [Sink("main", RATE, 2, native=NATIVE)])
        self.server.start()
        self.addCleanup(self.server.stop)

    def play(self, frequency, amplitude):
        player = TonePlayer(self.server, frequency, amplitude, RATE, seconds=PLAYED)
        self.addCleanup(player.stop)
        return player

    def capture(self):
        run = Capture([PRODUCT], env=self.server.env())
        self.addCleanup(run.close)
        self.assertTrue(run.wait_for_frames(5, FIRST_FRAME_TIMEOUT), run.state())
        # Each application's stream joins once the server has named it and connected it.
        time.sleep(JOIN)
        return run

    def window(self, run, seconds=WINDOW):
        """The samples that arrive during the next `seconds`, after the settling time."""
        time.sleep(SETTLE)
        with run.changed:
            first = len(run.frames)
        time.sleep(seconds)
        with run.changed:
            return [x for _, _, samples in run.frames[first:] for x in samples]

    def levels(self, run, *frequencies):
        """Each tone's level, the best of two windows: a player that the machine starves for a moment
        leaves a gap in what it plays, which is not the capture's doing."""
        first, second = self.window(run), self.window(run)
        return [max(tone_level(first, f), tone_level(second, f)) for f in frequencies]

    def assert_quiet_end(self, run):
        ended = run.stop(FIRST_FRAME_TIMEOUT)
        self.assertEqual((ended.status, ended.err), (0, b""))
        self.assertIsNone(run.damage)

    def assert_no_gaps(self, run):
        sequences = [sequence for _, sequence, _ in run.frames]
        self.assertEqual(sequences, list(range(len(sequences))), "frames were dropped")

    def test_the_output_volume_and_mute_do_not_reach_the_capture(self):
        player = self.play(440, 0.2)
        run = self.capture()
        cases = [
            # what is set, the commands, the level expected in dB relative to the tone's
            ("output at 100 %", [], 0.0),
            ("output at 10 %", [("set-sink-volume", "main", "10%")], 0.0),
            ("output muted", [("set-sink-mute", "main", "1")], 0.0),
            ("the application at 10 %", [("set-sink-volume", "main", "100%"), ("set-sink-mute", "main", "0"),
                                         ("set-sink-input-volume", player.sink_input(), "10%")], -60.0),
        ]
        for name, commands, expected in cases:
            with self.subTest(name):
                for command in commands:
                    self.server.pactl(*command)
                level, = self.levels(run, 440)
                self.assertAlmostEqual(db(level / 0.2), expected, delta=LEVEL_TOLERANCE_DB + abs(expected) / 60)
        with self.subTest("the application muted"):
            self.server.pactl("set-sink-input-mute", player.sink_input(), "1")
            self.assertEqual(max(abs(x) for x in self.window(run)), 0.0)
        self.assert_quiet_end(run)
        self.assert_no_gaps(run)

    def test_two_applications_come_back_summed_each_at_its_level(self):
        self.play(440, 0.2)
        self.play(1000, 0.1)
        run = self.capture()
        self.server.pactl("set-sink-mute", "main", "1")
        low, high = self.levels(run, 440, 1000)
        self.assertAlmostEqual(db(low / 0.2), 0.0, delta=LEVEL_TOLERANCE_DB)
        self.assertAlmostEqual(db(high / 0.1), 0.0, delta=LEVEL_TOLERANCE_DB)
        self.assert_quiet_end(run)
        self.assert_no_gaps(run)

    def test_applications_that_come_and_go_keep_the_time_line(self):
        run = self.capture()
        with run.changed:
            first, started = len(run.frames), time.monotonic()
        players = []
        for frequency in (440, 1000, 660):
            time.sleep(1.0)
            players.append(self.play(frequency, 0.1))
        for player in players:
            time.sleep(1.0)
            player.stop()
        time.sleep(1.0)
        with run.changed:
            last, ended = len(run.frames), time.monotonic()
        self.assert_quiet_end(run)
        self.assert_no_gaps(run)
        delivered = sum(len(samples) for _, _, samples in run.frames[first:last])
        self.assertAlmostEqual(delivered / RATE / (ended - started), 1.0, delta=0.01)
        heard = [tone_level([x for _, _, samples in run.frames[first:last] for x in samples], f) for f in (440, 1000)]
        self.assertTrue(all(level > 0.01 for level in heard), heard)

    def test_more_applications_than_it_follows_fall_back_to_the_output_as_heard(self):
        if NATIVE and SERVER == "pipewire":
            # Its monitor alone is the capture: there is no limit to pass. (With 16 players on this
            # machine, a recorder of that monitor beside the helper heard the same dips it did.)
            self.skipTest("a sink recorded through its monitor alone follows no applications")
        # One past the 16 streams followed: the sink's monitor takes over, with no gap, and from
        # then on the output's mute reaches the capture.
        # One tone to measure; the others play silence.
        self.play(440, 0.2)
        for _ in range(15):
            self.play(440, 0.0)
        run = self.capture()
        self.assertAlmostEqual(db(self.levels(run, 440)[0] / 0.2), 0.0, delta=LEVEL_TOLERANCE_DB)
        self.play(440, 0.0).sink_input()
        time.sleep(JOIN)
        self.assertAlmostEqual(db(self.levels(run, 440)[0] / 0.2), 0.0, delta=LEVEL_TOLERANCE_DB)
        self.server.pactl("set-sink-mute", "main", "1")
        self.assertEqual(max(abs(x) for x in self.window(run)), 0.0)
        self.assert_quiet_end(run)
        self.assert_no_gaps(run)

    def test_the_streams_it_holds_on_the_server(self):
        # The sink's monitor, and one stream per application where that monitor is after the
        # output's volume and mute.
        for frequency in (440, 1000):
            self.play(frequency, 0.1).sink_input()
        run = self.capture()
        held = [output for output in self.server.query("list", "source-outputs")
                if output.get("properties", {}).get("application.process.id") == str(run.pid)]
        self.assertEqual(len(held), 1 if NATIVE and SERVER == "pipewire" else 3, held)
        self.assert_quiet_end(run)


def main():
    global PRODUCT, SERVER, NATIVE
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    parser.add_argument("--native", action="store_true", help="on PipeWire, a sink made natively")
    arguments, rest = parser.parse_known_args()
    PRODUCT, SERVER, NATIVE = arguments.product, arguments.server, arguments.native
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
