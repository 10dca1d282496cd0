"""End-to-end tests of the capture executable against a private sound server with null sinks.

Usage: test_capture.py <path to quillcast-capture> [unittest arguments]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulseserver import PulseServer, Sink  # noqa: E402

PRODUCT = None

# An idle null sink can take about two seconds to hand a new recorder its first block; a loaded
# machine more. These are safety nets, not measurements.
FIRST_FRAME_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0
# "Within a second", with slack for a busy machine.
CHANGE_BUDGET = 3.0


class Capture:
    """A running capture process and a thread that parses its standard output into frames."""

    def __init__(self, env):
        self.process = subprocess.Popen([PRODUCT], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.frames = []  # (rate, sequence, samples)
        self.damage = None
        self.reading = threading.Event()
        self.reading.set()
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read_exactly(self, size):
        data = b""
        while len(data) < size:
            part = self.process.stdout.read(size - len(data))
            if not part:
                break
            data += part
        return data

    def _read(self):
        while True:
            self.reading.wait()
            header = self._read_exactly(16)
            if not header:
                break
            magic, rate, count, sequence = struct.unpack("<4sIII", header.ljust(16, b"\0"))
            if len(header) < 16 or magic != b"QCAP" or not 1 <= count <= 8192:
                self.damage = f"bad header {header!r}"
                break
            payload = self._read_exactly(4 * count)
            if len(payload) < 4 * count:
                # Only the very end of the stream may cut a frame short.
                break
            samples = array.array("f")
            samples.frombytes(payload)
            if sys.byteorder != "little":
                samples.byteswap()
            with self.changed:
                self.frames.append((rate, sequence, samples))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_frames(self, count, timeout=FIRST_FRAME_TIMEOUT):
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.frames) >= count or not self.thread.is_alive(), timeout):
                raise AssertionError(f"fewer than {count} frames after {timeout} s")
            if len(self.frames) < count:
                raise AssertionError(f"the stream ended after {len(self.frames)} frames: {self.stderr_now()}")

    def stderr_now(self):
        return self.process.stderr.read().decode() if self.process.poll() is not None else ""

    def samples(self):
        with self.changed:
            joined = array.array("f")
            for _, _, samples in self.frames:
                joined.extend(samples)
            return joined

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Waits for the process to end by itself; returns its status and the lines of its standard error."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"still running after {timeout} s")
        self.thread.join(timeout)
        errors = self.process.stderr.read().decode()
        return status, errors.splitlines(), errors

    def finish(self):
        """Ends capture the parent's way: closing standard input."""
        self.process.stdin.close()
        return self.wait_exit()

    def memory_kib(self):
        fields = {}
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0])
        return fields

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass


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


class ServerTestCase(unittest.TestCase):
    sinks = [Sink("main"), Sink("other")]
    daemon_options = ()

    def setUp(self):
        self.server = PulseServer(self.sinks, daemon_options=self.daemon_options)
        self.server.start()
        self.addCleanup(self.server.stop)

    def capture(self):
        capture = Capture(self.server.env())
        self.addCleanup(capture.close)
        return capture

    def assert_quiet_end(self, capture):
        status, lines, _ = capture.finish()
        self.assertEqual((status, lines), (0, []))
        self.assertIsNone(capture.damage)


class FidelityTest(ServerTestCase):
    """What is played into the default sink comes back as the mean of its channels."""

    # Both sinks take the server's default channel map, which the playback streams share: the
    # played channels are then the sink's channels, unmixed.
    sinks = [Sink("stereo", 48000, 2), Sink("surround", 44100, 6)]

    def check_mean(self, sink):
        self.server.pactl("set-default-sink", sink.name)
        capture = self.capture()
        capture.wait_for_frames(1)

        count = sink.rate // 2
        # Every channel its own tone, none of them silent at the first sample, so the onset is sharp.
        channels = [tone(330 + 110 * c, 0.2 + 0.05 * c, 1.0 + 0.3 * c, sink.rate, count)
                    for c in range(sink.channels)]
        # The lead-in of silence lets the playback stream settle first: the server may rewind a
        # sink to mix in a new stream, and a monitor never sees what was rewound.
        lead_in = [0.0] * (sink.rate // 2 * sink.channels)
        interleaved = lead_in + [channels[c][i] for i in range(count) for c in range(sink.channels)]
        expected = [sum(channel[i] for channel in channels) / sink.channels for i in range(count)]
        self.server.play(sink.name, interleaved, sink.channels, sink.rate)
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
        self.assertGreater(correlation(got, expected[:window]), 0.999)
        self.assertAlmostEqual(rms(got) / rms(expected[:window]), 1.0, delta=0.02)
        # A single channel, or a sum rather than a mean, would not pass the checks above.
        self.assertLess(correlation(got, channels[0][:window]), 0.9)

    def test_stereo_is_captured_as_the_mean_of_its_channels(self):
        self.check_mean(self.sinks[0])

    def test_six_channels_are_captured_as_their_mean(self):
        self.check_mean(self.sinks[1])


class DeviceChangeTest(ServerTestCase):
    """Capture ends with "device_changed" when what it records from is no longer what plays."""

    # With a second rate allowed, a suspended sink takes on the rate of a new stream.
    daemon_options = ("alternate-sample-rate = 44100",)

    def switch_main_to_another_rate(self):
        self.server.pactl("suspend-sink", "main", "1")
        player = subprocess.Popen(["pacat", "--playback", "-d", "main", "--format=float32le", "--rate=44100",
                                   "--channels=2", "--raw"], stdin=subprocess.PIPE, env=self.server.env())
        self.addCleanup(player.wait)
        self.addCleanup(player.kill)
        player.stdin.write(bytes(8 * 44100))
        player.stdin.flush()
        deadline = time.monotonic() + EXIT_TIMEOUT
        while "44100Hz" not in self.server.pactl("list", "short", "sinks").stdout:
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
            ("another sink becomes the default", lambda: self.server.pactl("set-default-sink", "other")),
            ("the sink changes its rate", self.switch_main_to_another_rate),
            ("the sink is replaced by one with another rate", self.reload_main_at_another_rate),
            ("the server goes away", self.server.kill),
            ("the server shuts down", lambda: self.server.process.send_signal(signal.SIGTERM)),
        ]
        for name, change in cases:
            with self.subTest(name):
                if self.server.process is None or self.server.process.poll() is not None:
                    self.server.stop()
                    self.server.start()
                capture = self.capture()
                capture.wait_for_frames(1)
                change()
                changed_at = time.monotonic()
                status, lines, _ = capture.wait_exit()
                elapsed = time.monotonic() - changed_at
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1)
                self.assertEqual(report(lines[0]), {"type": "error", "code": "device_changed"})
                self.assertLess(elapsed, CHANGE_BUDGET)
                self.assertIsNone(capture.damage)
                capture.close()
                self.server.stop()


class NoOutputTest(unittest.TestCase):
    """Without a sink to record there is no capture: one report line, exit status 1."""

    def run_without_output(self, env):
        done = subprocess.run([PRODUCT], env=env, stdin=subprocess.PIPE, capture_output=True, timeout=EXIT_TIMEOUT)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        lines = done.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1)
        return report(lines[0])

    def test_no_server(self):
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, ".config", "pulse")
            os.makedirs(config)
            with open(os.path.join(config, "client.conf"), "w") as conf:
                conf.write("autospawn = no\n")
            line = self.run_without_output(dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder,
                                                PULSE_SERVER=f"unix:{os.path.join(folder, 'nobody-home')}"))
        self.assertEqual(set(line), {"type", "code", "status"})
        self.assertEqual(line["code"], "default_output")
        self.assertIsInstance(line["status"], int)
        self.assertNotEqual(line["status"], 0)

    def test_a_server_without_sinks(self):
        with PulseServer([]) as server:
            line = self.run_without_output(server.env())
        self.assertEqual(line["code"], "default_output")
        self.assertIsInstance(line["status"], int)
        self.assertNotEqual(line["status"], 0)


class SlowReaderTest(ServerTestCase):
    def test_a_stalled_reader_loses_whole_frames_and_no_memory(self):
        capture = self.capture()
        capture.wait_for_frames(50)
        before = capture.memory_kib()

        capture.reading.clear()
        time.sleep(6)
        self.assertIsNone(capture.process.poll(), "capture ended while its reader stalled")
        stalled = capture.memory_kib()
        received = len(capture.frames)
        capture.reading.set()
        capture.wait_for_frames(received + 100)
        after = capture.memory_kib()
        self.assert_quiet_end(capture)

        sequences = [sequence for _, sequence, _ in capture.frames]
        gaps = [b - a - 1 for a, b in zip(sequences, sequences[1:])]
        self.assertEqual(sequences[0], 0)
        self.assertTrue(all(gap >= 0 for gap in gaps), "sequence numbers went backwards")
        # Six seconds of fragments of about 10 ms could not fit in the pipe.
        self.assertGreater(sum(gaps), 100)
        # Dropped audio is never queued: six seconds of it would be over a megabyte.
        for key in ("VmRSS", "VmHWM"):
            self.assertLess(max(stalled[key], after[key]) - before[key], 512, f"{key}: {before} {stalled} {after}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PRODUCT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
