#!/usr/bin/env python3
"""quillcast-inspect fed crafted frame streams: summary, exit status, messages and the WAV file.

Usage: test_inspect.py <path to quillcast-inspect>
"""
import math
import os
import pty
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

INSPECT = None


def frame(samples, sequence, rate=48000, magic=b"QCAP", count=None):
    count = len(samples) if count is None else count
    return magic + struct.pack("<III", rate, count, sequence) + struct.pack("<%df" % len(samples), *samples)


def run(stream, *args, pieces=None):
    """Runs the inspector on the stream; pieces > 0 writes it through a pipe that many bytes at a time."""
    if pieces is None:
        done = subprocess.run([INSPECT, *args], input=stream, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    proc = subprocess.Popen([INSPECT, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for start in range(0, len(stream), pieces):
            proc.stdin.write(stream[start:start + pieces])
            proc.stdin.flush()
        proc.stdin.close()
    except BrokenPipeError:
        pass
    out, err = finish(proc)
    return proc.returncode, out.decode(), err.decode()


def finish(proc):
    """Closes the inspector's input and collects its output (its output is small: no deadlock)."""
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    out, err = proc.stdout.read(), proc.stderr.read() if proc.stderr else None
    proc.wait(timeout=60)
    return out, err


def summary(stdout):
    values = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(": ")
        values[key] = value
    return values


def dbfs(x):
    return "%.1f dBFS" % (20 * math.log10(x))


def read_wav(path):
    """Parses a RIFF/WAVE file of float samples by hand: (format fields, fact count, samples)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[0:4] == b"RIFF" and data[8:12] == b"WAVE", data[:12]
    riff_size = struct.unpack_from("<I", data, 4)[0]
    assert riff_size == len(data) - 8, (riff_size, len(data))
    chunks, pos = {}, 12
    while pos < len(data):
        name, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        chunks[name] = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    assert pos == len(data)
    tag, channels, rate, byte_rate, align, bits = struct.unpack_from("<HHIIHH", chunks[b"fmt "])
    fmt = dict(tag=tag, channels=channels, rate=rate, byte_rate=byte_rate, align=align, bits=bits)
    fact = struct.unpack("<I", chunks[b"fact"])[0]
    payload = chunks[b"data"]
    return fmt, fact, list(struct.unpack("<%df" % (len(payload) // 4), payload))


class ValidStream(unittest.TestCase):
    def test_summary_and_wav(self):
        # A full-size frame, a one-sample frame and a frame whose samples are exactly representable.
        first = [0.5] * 8192
        second = [-1.0]
        third = [0.25, -0.125, 0.0]
        stream = frame(first, 0, 16000) + frame(second, 1, 16000) + frame(third, 2, 16000)
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "out.wav")
            status, out, err = run(stream, "--wav", wav)
            self.assertEqual((status, err), (0, ""))
            s = summary(out)
            everything = first + second + third
            rms = math.sqrt(sum(x * x for x in everything) / len(everything))
            self.assertEqual(s["frames"], "3")
            self.assertEqual(s["samples"], str(len(everything)))
            self.assertEqual(s["sample rate"], "16000 Hz")
            self.assertEqual(s["seconds"], "%.3f" % (len(everything) / 16000))
            self.assertEqual(s["dropped chunks"], "0")
            self.assertEqual(s["rms"], dbfs(rms))
            self.assertEqual(s["peak"], "0.0 dBFS")

            fmt, fact, samples = read_wav(wav)
            self.assertEqual(fmt, dict(tag=3, channels=1, rate=16000, byte_rate=64000, align=4, bits=32))
            self.assertEqual(fact, len(everything))
            self.assertEqual(samples, everything)

    def test_silence_and_empty_stream(self):
        status, out, _ = run(frame([0.0] * 10, 0))
        self.assertEqual(status, 0)
        self.assertEqual((summary(out)["rms"], summary(out)["peak"]), ("-inf dBFS", "-inf dBFS"))

        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "out.wav")
            status, out, err = run(b"", "--wav", wav)
            self.assertEqual(status, 0)
            self.assertEqual(summary(out)["frames"], "0")
            self.assertIn("no frames", err)
            self.assertFalse(os.path.exists(wav))


class DamagedStreams(unittest.TestCase):
    ONE = frame([0.5] * 100, 0)  # 416 bytes

    # name, stream, status, frames decoded, dropped chunks, words the message must hold
    CASES = [
        ("gaps", frame([0.1], 0) + frame([0.1], 5) + frame([0.1], 8), 0, 3, 6, None),
        ("first frame not 0", frame([0.1], 3) + frame([0.1], 4), 0, 2, 3, None),
        ("bad magic", ONE + frame([0.5], 1, magic=b"QCAQ"), 1, 1, 0, ["byte 416", "QCAP"]),
        ("garbage first", b"\x00" * 40, 1, 0, 0, ["byte 0", "QCAP"]),
        ("count 0", ONE + frame([], 1), 1, 1, 0, ["byte 416", "sample count"]),
        ("count 8193", ONE + frame([0.0] * 8193, 1), 1, 1, 0, ["byte 416", "sample count"]),
        ("rate 7999", frame([0.5], 0, rate=7999), 1, 0, 0, ["byte 0", "sample rate"]),
        ("rate changes", ONE + frame([0.5], 1, rate=44100), 1, 1, 0, ["byte 416", "changed"]),
        ("cut in header", ONE + frame([0.5] * 4, 1)[:10], 1, 1, 0, ["cut short", "byte 416", "10 bytes"]),
        ("cut in payload", ONE + frame([0.5] * 4, 1)[:30], 1, 1, 0, ["cut short", "byte 416", "30 bytes"]),
    ]

    def test_cases(self):
        for name, stream, status, frames, dropped, words in self.CASES:
            for pieces in (None, 7):  # all at once, and in small writes that split headers
                with self.subTest(name, pieces=pieces):
                    got_status, out, err = run(stream, pieces=pieces)
                    self.assertEqual(got_status, status, err)
                    s = summary(out)
                    self.assertEqual(s["frames"], str(frames))
                    self.assertEqual(s["dropped chunks"], str(dropped))
                    if words is None:
                        self.assertEqual(err, "")
                    for word in words or []:
                        self.assertIn(word, err)

    def test_wav_keeps_frames_before_the_damage(self):
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "out.wav")
            status, _, _ = run(self.ONE + frame([0.5], 1, magic=b"XXXX"), "--wav", wav)
            self.assertEqual(status, 1)
            fmt, fact, samples = read_wav(wav)
            self.assertEqual((fmt["rate"], fact, samples), (48000, 100, [0.5] * 100))


class CommandLine(unittest.TestCase):
    def test_arguments(self):
        status, out, err = run(b"", "--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("usage: quillcast-inspect", out)
        for args in (["--bogus"], ["--wav"], ["--wav="], ["extra"]):
            with self.subTest(args=args):
                status, out, err = run(b"", *args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("usage", err)

    def test_unwritable_wav(self):
        status, out, err = run(frame([0.5], 0), "--wav", "/nonexistent-dir/out.wav")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("/nonexistent-dir/out.wav", err)


class LiveLineAndSignals(unittest.TestCase):
    def test_live_line_only_on_a_terminal(self):
        # With stderr on a terminal the status line is drawn there and cleared before the summary.
        master, slave = pty.openpty()
        proc = subprocess.Popen([INSPECT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        proc.stdin.write(frame([0.5] * 4800, 0))
        proc.stdin.flush()
        seen = b""
        deadline = time.monotonic() + 30
        while b"dropped" not in seen and time.monotonic() < deadline:
            seen += os.read(master, 4096)
        out, _ = finish(proc)
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"\r48000 Hz", seen)
        self.assertIn(b"peak   -6.0 dBFS", seen)
        self.assertNotIn("\r", out.decode())
        self.assertEqual(summary(out.decode())["frames"], "1")

    def test_interrupt_ends_with_summary_and_forgives_the_cut(self):
        # Ctrl-C reaches the producer too, which may stop inside a frame: not an error then.
        proc = subprocess.Popen([INSPECT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(frame([0.5] * 10, 0) + frame([0.5] * 10, 1)[:20])
        proc.stdin.flush()
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.2)
        out, err = finish(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(summary(out.decode())["frames"], "1")
        self.assertIn("interrupted", err.decode())


if __name__ == "__main__":
    INSPECT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
