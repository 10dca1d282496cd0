#!/usr/bin/env python3
"""quillcast-inspect fed crafted frame streams: summary, exit status, messages, the WAV file, the
rate at which samples arrived against the headers' rate, the live line on terminals of several
widths, and the capture's failure report explained.

Usage: test_inspect.py <path to quillcast-inspect>
"""
import fcntl
import math
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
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


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def live_lines(output):
    """The texts drawn on the live line: each redraw is \\r, the text, then erase-to-end-of-line."""
    return [segment.replace(b"\x1b[K", b"").decode() for segment in output.split(b"\r") if segment]


class Terminal:
    """The inspector with standard error on a pseudo-terminal of a given width, fed frames of
    0.1 s each (with gaps in the sequence, so that every number on the line grows) by a thread."""

    def __init__(self, columns, *args):
        self.master, slave = pty.openpty()
        set_columns(slave, columns)
        env = dict(os.environ)
        env.pop("COLUMNS", None)
        self.proc = subprocess.Popen([INSPECT, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=slave, env=env)
        os.close(slave)
        self.output = bytearray()
        self.feeding = True
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        self.feeder = threading.Thread(target=self._feed)
        self.feeder.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO: every writer closed the terminal
                return
            if not chunk:
                return
            self.output += chunk

    def _feed(self):
        sequence = 0
        while self.feeding:
            self.proc.stdin.write(frame([0.5, -0.25] * 2400, sequence))
            self.proc.stdin.flush()
            sequence += 977
            time.sleep(0.02)

    def resize(self, columns):
        set_columns(self.master, columns)
        self.proc.send_signal(signal.SIGWINCH)

    def finish(self):
        self.feeding = False
        self.feeder.join()
        out, _ = finish(self.proc)
        self.proc.stdout.close()
        self.reader.join(timeout=30)
        os.close(self.master)
        return out.decode()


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


def paced_run(label, pace, seconds, drop=(), pause=None, holdup=None, catchup=None, slower=None, ahead=None,
              stall=None):
    """Runs the inspector on chunks of 480 samples labelled `label` Hz, written as a capture would
    write them if it made `pace` samples a second for `seconds`: without blocking, dropping (and
    numbering) a chunk that finds the pipe full. Chunks made within a `drop` span are dropped too;
    `pause` (at, length) stops the making for a while; `holdup` (from, to) holds back what is made
    then and writes it at once at `to`; `catchup` (at, length, speed) holds the writing for a while
    and then writes at `speed` times the pace until it has caught up; `slower` (at, factor) makes
    chunks that much more slowly from then on; `ahead` (at, length) writes at `at` what is made
    until `at + length`; `stall` (at, length) stops the inspector itself."""
    plan, sequence = [], 0
    for k in range(int(pace * seconds) // 480):
        made = k * 480 / pace
        if slower and made >= slower[0]:
            made = slower[0] + (made - slower[0]) * slower[1]
            if made >= seconds:
                break
        due = made
        if pause and made >= pause[0]:
            due += pause[1]
        if holdup and holdup[0] <= made < holdup[1]:
            due = holdup[1]
        if ahead and ahead[0] <= made < ahead[0] + ahead[1]:
            due = ahead[0]
        if catchup and made >= catchup[0]:
            due = max(due, catchup[0] + catchup[1] + (made - catchup[0]) / catchup[2])
        dropped = any(start <= made < end for start, end in drop)
        plan.append((due, None if dropped else frame([0.1] * 480, sequence, label)))
        sequence += 1
    proc = subprocess.Popen([INSPECT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.set_blocking(proc.stdin.fileno(), False)
    stalled = False
    start = time.monotonic()
    for due, data in plan:
        if stall and not stalled and due >= stall[0]:
            time.sleep(max(0, start + stall[0] - time.monotonic()))
            proc.send_signal(signal.SIGSTOP)
            stalled = True
        if stall and stalled and due >= stall[0] + stall[1] and proc.poll() is None:
            time.sleep(max(0, start + stall[0] + stall[1] - time.monotonic()))
            proc.send_signal(signal.SIGCONT)
            stall = None
        time.sleep(max(0, start + due - time.monotonic()))
        if data:
            try:
                os.write(proc.stdin.fileno(), data)  # under the pipe's atomic size: all or nothing
            except BlockingIOError:
                pass
    if stall:
        proc.send_signal(signal.SIGCONT)
    os.set_blocking(proc.stdin.fileno(), True)
    out, err = finish(proc)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out.decode(), err.decode()


class MeasuredRate(unittest.TestCase):
    CALLED = "called"  # the measured rate is the pace, and standard error says how far off it is
    AS_LABELLED = r"\d+ Hz over [\d.]+ s|- \(too short to judge: .*"  # within 2 %, or too short
    # name, header's rate, samples made a second, schedule, the measured-rate line
    CASES = [
        ("labelled 48000, arriving at 24000", 48000, 24000, {}, CALLED),
        ("the same across a gap", 48000, 24000, dict(drop=[(1.4, 1.6)]), CALLED),
        ("labelled 44100, arriving at 48000", 44100, 48000, {}, CALLED),
        ("healthy", 48000, 48000, {}, AS_LABELLED),
        ("a gap", 48000, 48000, dict(drop=[(1.4, 1.6)]), AS_LABELLED),
        ("the producer pauses", 48000, 48000, dict(pause=(1.3, 0.6)), AS_LABELLED),
        # What was made in a hold-up comes at once at its end; the last one ends after the run's last
        # frame was made, which therefore comes late.
        ("the producer is held up and catches up", 48000, 48000, dict(holdup=(0.3, 0.8)), AS_LABELLED),
        ("held up briefly at the end", 48000, 48000, dict(holdup=(2.85, 3.05)), AS_LABELLED),
        ("the inspector is stopped", 48000, 48000, dict(stall=(0.3, 0.6)), AS_LABELLED),
        # A sink's monitor hands out at once what the sink rendered ahead.
        ("a delivery ahead of time", 48000, 48000, dict(ahead=(2.6, 0.2)), AS_LABELLED),
        # Catching up at a bounded speed looks, for a while, like a faster clock; only the opening
        # stretch, which no hold-up can precede, may show that.
        ("held up early, catching up slowly", 48000, 48000, dict(catchup=(0.8, 0.4, 1.5)),
         r"\d+ Hz over [\d.]+ s \([\d.]+ % of the 48000 Hz in the frame headers, but only after a pause .*: not "
         r"judged\)|- \(too short to judge: .*"),
        # A rate that changes is no device's own.
        ("the rate halves", 48000, 48000, dict(slower=(1.5, 2)), r"- \(not one rate: between \d+ and \d+ Hz .*"),
    ]

    def test_cases(self):
        # Paced in real time, so the cases run side by side.
        results = {}

        def one(case):
            name, label, pace, schedule, _ = case
            results[name] = paced_run(label, pace, 3.0, **schedule)

        threads = [threading.Thread(target=one, args=(case,)) for case in self.CASES]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, label, pace, schedule, expected in self.CASES:
            with self.subTest(name):
                status, out, err = results[name]
                self.assertEqual(status, 0, err)
                measured = summary(out)["measured rate"]
                if expected == self.CALLED:
                    found = re.fullmatch(r"(\d+) Hz over [\d.]+ s, ([\d.]+) %% of the %d Hz in the frame headers"
                                         % label, measured)
                    self.assertTrue(found, measured)
                    arrived = int(found[1])
                    self.assertAlmostEqual(arrived / pace, 1, delta=0.02)
                    self.assertEqual(found[2], "%.1f" % (100 * arrived / label))
                    speed = label / arrived
                    self.assertEqual(err, "quillcast-inspect: the samples arrived at %d a second, but the frame "
                                     "headers say %d Hz: played at %d Hz the audio runs %.2f times too %s\n"
                                     % (arrived, label, label, max(speed, 1 / speed), "fast" if speed > 1 else "slow"))
                else:
                    self.assertEqual(err, "")
                    self.assertRegex(measured, "^(%s)$" % expected)
                    if re.fullmatch(r"\d+ Hz over [\d.]+ s", measured):
                        self.assertAlmostEqual(int(measured.split()[0]) / label, 1, delta=0.02)

    def test_not_judged(self):
        # Arrival all at once; a file, whose bytes come when asked; no frame at all.
        _, out, _ = run(frame([0.1] * 480, 0))
        self.assertRegex(summary(out)["measured rate"], r"^- \(too short to judge: 0\.0 s")
        with tempfile.TemporaryFile() as file:
            file.write(b"".join(frame([0.1] * 480, k) for k in range(2000)))
            file.seek(0)
            done = subprocess.run([INSPECT], stdin=file, capture_output=True, timeout=60)
        self.assertEqual(summary(done.stdout.decode())["measured rate"],
                         "- (read from a file: when its bytes came says nothing of the rate)")
        self.assertEqual(summary(run(b"")[1])["measured rate"], "-")


class CommandLine(unittest.TestCase):
    def test_arguments(self):
        status, out, err = run(b"", "--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("usage: quillcast-inspect", out)
        for args in (["--bogus"], ["--wav"], ["--wav="], ["extra"], ["--report"], ["--report="], ["--reports=x"]):
            with self.subTest(args=args):
                status, out, err = run(b"", *args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("usage", err)

    def test_version(self):
        status, out, err = run(b"", "--version")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^quillcast-inspect \d+\.\d+\.\d+\n$")

    def test_unwritable_wav(self):
        status, out, err = run(frame([0.5], 0), "--wav", "/nonexistent-dir/out.wav")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("/nonexistent-dir/out.wav", err)


class LiveLineAndSignals(unittest.TestCase):
    def test_live_line_only_on_a_terminal(self):
        # With stderr on a terminal the status line is drawn there and cleared before the summary.
        master, slave = pty.openpty()
        set_columns(slave, 120)  # room for every part of the line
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

    def test_resize_signal_off_a_terminal_changes_nothing(self):
        # No terminal, so no live line: a SIGWINCH (sent by hand, or by a shell that passes it on)
        # must not draw one.
        proc = subprocess.Popen([INSPECT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        proc.send_signal(signal.SIGWINCH)
        time.sleep(0.1)
        proc.stdin.write(frame([0.5] * 10, 0))
        proc.stdin.flush()
        out, err = finish(proc)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(summary(out.decode())["frames"], "1")


class LiveLineWidth(unittest.TestCase):
    # The parts of the line, in the order shown; narrow terminals keep the ones at the end of
    # this list longest.
    PARTS = {
        "rate": r"48000 Hz",
        "seconds": r" *\d+\.\d s",
        "frames": r"frames \d+",
        "dropped": r"dropped \d+",
        "rms": r"rms +-?[\d.]+|rms +-inf",
        "peak": r"peak +-?[\d.]+ dBFS|peak +-inf dBFS",
        "meter": r"\[[#.]{10,}\]",
    }

    def parts_in(self, line):
        return {name for name, pattern in self.PARTS.items() if re.search(pattern, line)}

    def drawn(self, lines):
        # Those that show a stream (the first redraw may still be waiting for a frame).
        return [line for line in lines if "dBFS" in line]

    def meter_cells(self, line):
        found = re.search(self.PARTS["meter"], line)
        return len(found[0]) - 2 if found else 0

    def test_line_fits_the_terminal(self):
        # (columns, parts every redraw must show, least and most cells of its meter): the meter is
        # 20 cells wide where there is room and stays, narrower if need be, on the common 80 columns.
        cases = [
            (120, set(self.PARTS), (20, 20)),
            (80, {"seconds", "dropped", "rms", "peak", "meter"}, (10, 20)),
            (60, {"seconds", "dropped", "peak"}, (0, 0)),
            (30, {"seconds", "peak"}, (0, 0)),
        ]
        for columns, shown, cells in cases:
            with self.subTest(columns=columns):
                terminal = Terminal(columns)
                time.sleep(1.5)
                out = terminal.finish()
                self.assertEqual(terminal.proc.returncode, 0)
                self.assertGreater(int(summary(out)["dropped chunks"]), 1000)
                lines = live_lines(bytes(terminal.output))
                self.assertGreaterEqual(len(self.drawn(lines)), 3, lines)
                # Never into the last column, where the terminal would wrap to a new line.
                self.assertLessEqual(max(len(line) for line in lines), columns - 1, lines)
                for line in self.drawn(lines):
                    self.assertLessEqual(shown, self.parts_in(line), line)
                    self.assertTrue(cells[0] <= self.meter_cells(line) <= cells[1], line)

    def test_line_follows_a_resize(self):
        # 120 columns, then 60, then 120 again; each stretch is read from a second after the
        # resize, when what was drawn before it has been read.
        terminal = Terminal(120)
        time.sleep(1.0)
        wide_end = len(terminal.output)
        terminal.resize(60)
        time.sleep(1.0)
        narrow_start = len(terminal.output)
        time.sleep(1.0)
        narrow_end = len(terminal.output)
        terminal.resize(120)
        time.sleep(1.0)
        wide_again = len(terminal.output)
        time.sleep(1.0)
        terminal.finish()
        output = bytes(terminal.output)
        wide = self.drawn(live_lines(output[:wide_end]))
        narrow = self.drawn(live_lines(output[narrow_start:narrow_end]))
        wider = self.drawn(live_lines(output[wide_again:]))
        self.assertTrue(wide and narrow and wider, (wide, narrow, wider))
        self.assertEqual(self.meter_cells(wide[-1]), 20)
        self.assertLessEqual(max(len(line) for line in narrow), 59, narrow)
        self.assertLessEqual({"seconds", "dropped", "peak"}, self.parts_in(narrow[-1]))
        self.assertLessEqual(max(len(line) for line in wider), 119, wider)
        self.assertEqual(self.parts_in(wider[-1]), set(self.PARTS))


class FailureReport(unittest.TestCase):
    CODES = ["default_output", "output_uid", "missing_output_uid", "create_tap", "tap_format",
             "unsupported_format", "create_aggregate", "create_io", "start_io", "watch_output", "watch_format",
             "device_changed", "output_closed", "capture_failed"]

    def explain(self, report, stream=b""):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "report")
            if report is not None:
                with open(path, "wb") as file:
                    file.write(report)
            return run(stream, "--report", path)

    def test_every_code_is_explained(self):
        sentences = set()
        for code in self.CODES:
            with self.subTest(code):
                line = '{"type":"error","code":"%s","status":5}' % code
                status, out, err = self.explain(line.encode() + b"\n", frame([0.5], 0))
                self.assertEqual((status, summary(out)["frames"]), (0, "1"))
                first, second = err.splitlines()
                self.assertTrue(first.startswith("quillcast-capture stopped: "), first)
                self.assertEqual(second.strip(), line)  # the report itself, as the capture wrote it
                sentences.add(first)
        self.assertEqual(len(sentences), len(self.CODES))  # one sentence each

    def test_reports_read_as_json(self):
        cases = [
            # (what the capture wrote, what the inspector must say)
            (b'{"type":"error","code":"device_changed"}\n',
             "quillcast-capture stopped: the output device changed, or stopped giving audio while something played; start again\n"
             '  {"type":"error","code":"device_changed"}\n'),
            # Members in any order, spaces around the separators.
            (b'{"status": 6, "code" : "default_output", "type": "error"}',
             "quillcast-capture stopped: the default output device could not be read; is a sound server running "
             'and reachable?\n  {"status": 6, "code" : "default_output", "type": "error"}\n'),
            # What the inspector cannot place is shown as it came.
            (b'{"type":"error","code":"something_new"}\n', 'quillcast-capture: {"type":"error","code":"something_new"}\n'),
            (b"not a report\n", "quillcast-capture: not a report\n"),
            (b"", ""),
            (None, ""),  # no file: the capture never wrote one
        ]
        for report, expected in cases:
            with self.subTest(report=report):
                status, _, err = self.explain(report)
                self.assertEqual((status, err), (0, expected))

    def test_report_on_its_own_line_after_the_live_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "report")
            with open(path, "w") as file:
                file.write('{"type":"error","code":"device_changed"}\n')
            terminal = Terminal(80, "--report", path)
            time.sleep(1.0)
            terminal.finish()
        output = bytes(terminal.output)
        self.assertIn(b"dBFS", output)
        # The last redraw is erased, and the report starts at the beginning of the cleared line.
        tail = output[output.rindex(b"\r\x1b[K"):]
        self.assertTrue(tail.startswith(b"\r\x1b[Kquillcast-capture stopped: the output device changed, or stopped giving audio while something played; start again\r\n"),
                        tail)


if __name__ == "__main__":
    INSPECT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
