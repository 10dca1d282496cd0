"""End-to-end tests of the capture executable against a private sound server with null sinks.

Usage: test_capture.py <path to quillcast-capture> [--server pulseaudio|pipewire] [unittest arguments]
"""

import array
import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from captureprocess import SANITIZER, Capture, CaptureAssertions
from soundserver import SERVERS, SURROUND_51, Sink, make_server

PRODUCT = None
SERVER = SERVERS[0]

# An idle null sink can take about two seconds to hand a new recorder its first block; a loaded
# machine more. These are safety nets, not measurements.
FIRST_FRAME_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0
# "Within a second", with slack for a busy machine.
CHANGE_BUDGET = 3.0
# A hung server is noticed by the silence it leaves: "within five seconds".
HANG_BUDGET = 5.0
# Start-up gives up on a server that does not answer after about five seconds per waiting step;
# the first step waits, and then nothing else does.
START_UP_LIMIT = 5.0
HANG_SLACK = 2.0
PA_ERR_TIMEOUT = 8
SUSPENSION = 3.0
# Frames arrive a fragment (40 ms) at a time, the reader sees each a little late, and a resuming
# sink may take a fragment or two to deliver again.
TIMELINE_SLACK = 0.2


def report(line):
    """The failure report line as a dictionary; its members come in no fixed order."""
    return json.loads(line)


def tone(frequency, amplitude, phase, rate, count):
    return [amplitude * math.sin(2 * math.pi * frequency * i / rate + phase) for i in range(count)]


def correlation(a, b):
    n = len(a)
    mean_a = sum(a) / n
    mean_b = sum(b) / n
    cov = sum((x - mean_a) * (y - mean_b) for x, y in zip(a, b))
    var_a = sum((x - mean_a) ** 2 for x in a)
    var_b = sum((y - mean_b) ** 2 for y in b)
    return cov / math.sqrt(var_a * var_b)


def rms(values):
    return math.sqrt(sum(x * x for x in values) / len(values))


def as_float32(values):
    """The values as the float32 samples a player sends."""
    return array.array("f", values).tolist()


def new_server(sinks, **options):
    return make_server(SERVER, sinks, **options)


class ServerTestCase(CaptureAssertions, unittest.TestCase):
    sinks = [Sink("main"), Sink("other")]
    rates = None
    daemon_options = ()
    servers = SERVERS  # the kinds of server the case means something on

    def setUp(self):
        if SERVER not in self.servers:
            self.skipTest(f"not meaningful on {SERVER}")
        self.server = new_server(self.sinks, rates=self.rates, daemon_options=self.daemon_options)
        self.server.start()
        self.addCleanup(self.server.stop)

    def capture(self, **extra_env):
        capture = Capture(PRODUCT, self.server.env(**extra_env))
        self.addCleanup(capture.close)
        return capture

    def wait_for_frames(self, capture, count):
        self.assertTrue(capture.wait_for_frames(count, FIRST_FRAME_TIMEOUT), capture.state())

    def assert_quiet_end(self, capture):
        # Frames still unwritten at the stop are not drained: the stream may end inside one.
        self.assertQuiet(capture.stop(EXIT_TIMEOUT), cut_tail_allowed=True)
        self.assertIsNone(capture.damage)


class FidelityTest(ServerTestCase):
    """What is played into the default sink comes back as the mean of its channels, whatever the
    server would make of the channels' positions."""

    # Playback streams take the sink's channel count and map, so the played channels are the
    # sink's channels, unmixed. The 5.1 map is one a server would weigh by position when asked for
    # fewer channels.
    sinks = [Sink("stereo", 48000, 2), Sink("surround", 44100, 6, SURROUND_51)]
    rates = [48000, 44100]

    def play_and_capture(self, sink, channels):
        """Plays the channels (lists of equal length) into the sink while capturing it; returns
        the captured samples aligned with the mean of the channels, and that mean."""
        self.server.pactl("set-default-sink", sink.name)
        capture = self.capture()
        self.wait_for_frames(capture, 1)

        count = len(channels[0])
        channels = [as_float32(channel) for channel in channels]
        # The lead-in of silence lets the playback stream settle first: the server may rewind a
        # sink to mix in a new stream, and a monitor never sees what was rewound.
        lead_in = [0.0] * (sink.rate // 2 * sink.channels)
        interleaved = lead_in + [channels[c][i] for i in range(count) for c in range(sink.channels)]
        expected = [sum(channel[i] for channel in channels) / sink.channels for i in range(count)]
        self.server.play(sink.name, interleaved, sink.channels, sink.rate, channel_map=sink.channel_map)
        time.sleep(0.5)
        self.assert_quiet_end(capture)

        rates = {rate for rate, _, _ in capture.frames}
        self.assertEqual(rates, {sink.rate})
        captured = capture.samples()
        onset = next((i for i, x in enumerate(captured) if abs(x) > 0.01), None)
        self.assertIsNotNone(onset, "the played signal never arrived")
        window = count - 8
        best = max(range(-4, 5), key=lambda lag: correlation(captured[onset + lag:onset + lag + window],
                                                               expected[:window]))
        got = captured[onset + best:onset + best + window]
        self.assertEqual(len(got), window, "the played signal arrived cut short")
        # The mean in single precision: a few units in the last place of samples below 1.
        worst = max(abs(a - b) for a, b in zip(got, expected))
        self.assertLess(worst, 1e-6, f"differs from the mean of the channels by up to {worst}")
        return got, expected[:window]

    def check_mean(self, sink):
        count = sink.rate // 2
        # Every channel its own tone, none of them silent at the first sample, so the onset is sharp.
        channels = [tone(330 + 110 * c, 0.2 + 0.05 * c, 1.0 + 0.3 * c, sink.rate, count)
                    for c in range(sink.channels)]
        got, expected = self.play_and_capture(sink, channels)
        self.assertGreater(correlation(got, expected), 0.999)
        self.assertAlmostEqual(rms(got) / rms(expected), 1.0, delta=0.02)
        # A single channel, or a sum rather than a mean, would not pass the checks above.
        self.assertLess(correlation(got, channels[0][:len(got)]), 0.9)

    def check_one_channel_at_a_time(self, sink):
        # Channel after channel, a tone that starts at its peak, then a rest; the others silent.
        amplitude, length, rest = 0.5, sink.rate // 8, sink.rate // 16
        burst = tone(440, amplitude, math.pi / 2, sink.rate, length) + [0.0] * rest
        step = length + rest
        channels = [[0.0] * (step * sink.channels) for _ in range(sink.channels)]
        for c in range(sink.channels):
            channels[c][c * step:(c + 1) * step] = burst
        got, _ = self.play_and_capture(sink, channels)
        for c in range(sink.channels):
            with self.subTest(channel=c):
                peak = max(abs(x) for x in got[c * step:c * step + length])
                self.assertAlmostEqual(peak, amplitude / sink.channels, delta=1e-6)

    def test_stereo_is_captured_as_the_mean_of_its_channels(self):
        self.check_mean(self.sinks[0])

    def test_six_channels_are_captured_as_their_mean(self):
        self.check_mean(self.sinks[1])

    def test_one_channel_of_two_comes_out_at_half(self):
        self.check_one_channel_at_a_time(self.sinks[0])

    def test_one_channel_of_six_comes_out_at_a_sixth(self):
        self.check_one_channel_at_a_time(self.sinks[1])


class FidelityWithoutRemixingTest(FidelityTest):
    """A documented PulseAudio option that forbids the server any remixing between channel counts."""

    servers = ("pulseaudio",)
    daemon_options = ("enable-remixing = no",)


class DeviceChangeTest(ServerTestCase):
    """Capture ends with "device_changed" when what it records from is no longer what plays."""

    # With a second rate allowed, a suspended sink takes on the rate of a new stream.
    rates = [48000, 44100]

    def switch_main_to_another_rate(self):
        self.server.pactl("suspend-sink", "main", "1")
        player = subprocess.Popen(["pacat", "--playback", "-d", "main", "--format=float32le", "--rate=44100",
                                   "--channels=2", "--raw"], stdin=subprocess.PIPE, env=self.server.env())
        self.addCleanup(player.wait)
        self.addCleanup(player.kill)
        player.stdin.write(bytes(8 * 44100))
        player.stdin.flush()
        deadline = time.monotonic() + EXIT_TIMEOUT
        while not self.server.sink("main")["sample_specification"].endswith(" 44100Hz"):
            self.assertLess(time.monotonic(), deadline, "the sink kept its rate")
            time.sleep(0.05)
        self.server.pactl("suspend-sink", "main", "0")

    def reload_main_at_another_rate(self):
        module = self.server.module_of("main")
        self.server.pactl("unload-module", module)
        self.server.pactl("load-module", "module-null-sink", *Sink("main", 44100, 2).load_arguments().split())
        self.server.pactl("set-default-sink", "main")

    def test_changes_end_capture(self):
        cases = [
            # name, change, the kinds of server it can be made on, seconds allowed for the report
            ("another sink becomes the default", lambda: self.server.pactl("set-default-sink", "other"), SERVERS,
             CHANGE_BUDGET),
            # A null sink of PipeWire keeps the rate it was made with.
            ("the sink changes its rate", self.switch_main_to_another_rate, ("pulseaudio",), CHANGE_BUDGET),
            ("the sink is replaced by one with another rate", self.reload_main_at_another_rate, SERVERS,
             CHANGE_BUDGET),
            ("the server goes away", self.server.kill, SERVERS, CHANGE_BUDGET),
            ("the server shuts down", lambda: self.server.signal(signal.SIGTERM), SERVERS, CHANGE_BUDGET),
            ("the server hangs", lambda: self.server.signal(signal.SIGSTOP), SERVERS, HANG_BUDGET),
        ]
        for name, change, servers, budget in cases:
            if SERVER not in servers:
                continue
            with self.subTest(name):
                if not self.server.running():
                    self.server.stop()
                    self.server.start()
                capture = self.capture()
                self.wait_for_frames(capture, 1)
                change()
                changed_at = time.monotonic()
                ended = capture.wait(EXIT_TIMEOUT)
                elapsed = time.monotonic() - changed_at
                self.assertReported(ended, {"type": "error", "code": "device_changed"}, cut_tail_allowed=True)
                self.assertLess(elapsed, budget)
                self.assertIsNone(capture.damage)
                capture.close()
                self.server.stop()


class SuspendedSinkTest(ServerTestCase):
    """A suspended sink keeps the stream's time line: silence at the sink's rate until it resumes, where
    the server stops the applications with it."""

    sinks = [Sink("main", 44100, 2)]

    def test_suspension_is_delivered_as_silence_at_the_sink_rate(self):
        rate = self.sinks[0].rate
        capture = self.capture()
        self.wait_for_frames(capture, 20)
        player = subprocess.Popen(["pacat", "--playback", "-d", "main", "--format=float32le", f"--rate={rate}",
                                   "--channels=2", "--raw"], stdin=subprocess.PIPE, env=self.server.env())
        self.addCleanup(player.wait)
        self.addCleanup(player.kill)

        def feed():
            block = struct.pack(f"<{2 * rate // 10}f", *[0.25] * (2 * rate // 10))
            try:
                while True:
                    player.stdin.write(block)
                    player.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                pass
        threading.Thread(target=feed, daemon=True).start()
        loud = lambda: any(abs(x) > 0.1 for _, _, samples in capture.frames[-5:] for x in samples)  # noqa: E731
        deadline = time.monotonic() + FIRST_FRAME_TIMEOUT
        while not loud():
            self.assertLess(time.monotonic(), deadline, "the played signal never arrived")
            time.sleep(0.05)

        with capture.changed:
            first, started = len(capture.frames), time.monotonic()
        self.server.pactl("suspend-sink", "main", "1")
        time.sleep(SUSPENSION)
        self.server.pactl("suspend-sink", "main", "0")
        time.sleep(1.0)
        with capture.changed:
            last, ended = len(capture.frames), time.monotonic()
        frames = capture.frames[first:last]
        self.assert_quiet_end(capture)

        sequences = [sequence for _, sequence, _ in frames]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(sequences))), "frames were dropped")
        delivered = sum(len(samples) for _, _, samples in frames)
        self.assertAlmostEqual(delivered / rate, ended - started, delta=TIMELINE_SLACK)
        samples = [x for _, _, samples in frames for x in samples]
        quiet = longest_run(samples, lambda x: x == 0.0)
        if SERVER == "pulseaudio":
            # The server stops the applications with the sink.
            self.assertGreater(quiet / rate, SUSPENSION - TIMELINE_SLACK)
        else:
            # PipeWire's pulse server gives no word of the suspension and keeps the application's own
            # stream running, which is what the capture records: it goes on hearing the player.
            self.assertLess(quiet / rate, TIMELINE_SLACK)


def longest_run(values, accept):
    longest = current = 0
    for x in values:
        current = current + 1 if accept(x) else 0
        longest = max(longest, current)
    return longest


class HungServerTest(CaptureAssertions, unittest.TestCase):
    """A server that accepts connections but never answers: start-up gives up in about five
    seconds with the step's code and the timeout status, also when the parent asked for a quiet
    stop meanwhile: that stop waits for start-up, and the failure is still reported."""

    def setUp(self):
        self.server = new_server([Sink("main")])
        self.server.start()
        self.addCleanup(self.server.stop)
        self.server.signal(signal.SIGSTOP)

    def test_start_up_gives_up_within_seconds(self):
        cases = [
            # name, what the parent does one second in
            ("nothing", None),
            ("SIGTERM", lambda capture: capture.signal(signal.SIGTERM)),
            ("SIGINT", lambda capture: capture.signal(signal.SIGINT)),
            ("end of input", lambda capture: capture.close_stdin()),
        ]
        for name, cause in cases:
            with self.subTest(name):
                started = time.monotonic()
                with Capture(PRODUCT, self.server.env()) as capture:
                    if cause:
                        time.sleep(1.0)
                        cause(capture)
                    ended = capture.wait(EXIT_TIMEOUT)
                elapsed = time.monotonic() - started
                self.assertReported(ended, {"type": "error", "code": "default_output", "status": PA_ERR_TIMEOUT})
                self.assertEqual(ended.out, b"")
                self.assertLess(elapsed, START_UP_LIMIT + HANG_SLACK)


class NoOutputTest(unittest.TestCase):
    """Without a sink to record there is no capture: one report line, exit status 1."""

    def run_without_output(self, env):
        # Standard input ends at once, as with subprocess.run: the failed start is reported all the same.
        ended = Capture(PRODUCT, env).stop(EXIT_TIMEOUT)
        self.assertEqual(ended.status, 1)
        self.assertEqual(ended.out, b"")
        lines = ended.report_lines
        self.assertEqual(len(lines), 1)
        return report(lines[0])

    def test_no_server(self):
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, ".config", "pulse")
            os.makedirs(config)
            with open(os.path.join(config, "client.conf"), "w") as conf:
                conf.write("autospawn = no\n")
            line = self.run_without_output(dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder,
                                                XDG_CONFIG_HOME=os.path.join(folder, ".config"),
                                                PULSE_SERVER=f"unix:{os.path.join(folder, 'nobody-home')}"))
        self.assertEqual(set(line), {"type", "code", "status"})
        self.assertEqual(line["code"], "default_output")
        self.assertIsInstance(line["status"], int)
        self.assertNotEqual(line["status"], 0)

    def test_a_server_without_sinks(self):
        if SERVER == "pipewire":
            self.skipTest("PipeWire's pulse server stands in a null sink of its own when there is none")
        with new_server([]) as server:
            line = self.run_without_output(server.env())
        self.assertEqual(line["code"], "default_output")
        self.assertIsInstance(line["status"], int)
        self.assertNotEqual(line["status"], 0)


class LibraryMessagesTest(ServerTestCase):
    """What the sound server's client library would print goes nowhere: standard error carries
    the report and nothing else."""

    def setUp(self):
        super().setUp()
        # An unknown key in the client configuration makes the library warn while it connects.
        with open(os.path.join(self.server.folder, ".config", "pulse", "client.conf"), "a") as conf:
            conf.write("no-such-key = 1\n")

    def test_a_quiet_run_has_an_empty_standard_error(self):
        capture = self.capture()
        self.wait_for_frames(capture, 3)
        self.assert_quiet_end(capture)

    def test_a_failing_run_writes_exactly_the_report(self):
        capture = self.capture(PULSE_SERVER=f"unix:{os.path.join(self.server.folder, 'nobody-home')}")
        ended = capture.wait(EXIT_TIMEOUT)
        self.assertEqual(ended.status, 1)
        self.assertTrue(ended.err.endswith(b"\n") and len(ended.report_lines) == 1, ended.err)
        self.assertEqual(report(ended.report_lines[0])["code"], "default_output")


class SlowReaderTest(ServerTestCase):
    def stall(self, capture):
        """Six seconds in which nothing reads the capture, then 100 frames read: the memory at the
        end of the stall and after."""
        capture.pause_reading()
        time.sleep(6)
        self.assertIsNone(capture.proc.poll(), "capture ended while its reader stalled")
        stalled = capture.memory_kib()
        received = len(capture.frames)
        capture.resume_reading()
        self.wait_for_frames(capture, received + 100)
        return stalled, capture.memory_kib()

    def test_a_stalled_reader_loses_whole_frames_and_no_memory(self):
        capture = self.capture()
        self.wait_for_frames(capture, 50)
        if SANITIZER:
            # A sanitizer's shadow memory and allocator grow with the first stall (by 2.1 MB under
            # ThreadSanitizer): the stall measured is a second one, against the run after the first.
            self.stall(capture)
        before = capture.memory_kib()
        stalled, after = self.stall(capture)
        self.assert_quiet_end(capture)

        sequences = [sequence for _, sequence, _ in capture.frames]
        gaps = [b - a - 1 for a, b in zip(sequences, sequences[1:])]
        self.assertEqual(sequences[0], 0)
        self.assertTrue(all(gap >= 0 for gap in gaps), "sequence numbers went backwards")
        # Six seconds of fragments of a few tens of milliseconds could not fit in the pipe.
        self.assertGreater(sum(gaps), 100)
        # Dropped audio is never queued: six seconds of it would be over a megabyte.
        for key in ("VmRSS", "VmHWM"):
            self.assertLess(max(stalled[key], after[key]) - before[key], 512, f"{key}: {before} {stalled} {after}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PRODUCT = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) >= 3 and sys.argv[1] == "--server":
        SERVER = sys.argv[2]
        del sys.argv[1:3]
        if SERVER not in SERVERS:
            sys.exit(f"--server: one of {', '.join(SERVERS)}")
    unittest.main()
