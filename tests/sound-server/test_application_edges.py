"""The edges of following each application on Linux: the limit of 16 playing inputs (paused ones do
not count, and past the limit the sink's monitor stands in only while it lasts), inputs moved to
another sink and back, and a long run of short-lived players beside a microphone, with every stream
the helper opens released and its memory and descriptors flat.

The sink is muted wherever an application must be heard: then only its own stream carries it.

Usage: test_application_edges.py <path to quillcast-capture> --corked <path to corked_streams>
       [--server pulseaudio|pipewire] [--seed N] [unittest arguments]
"""

import argparse
import array
import fcntl
import math
import operator
import os
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import NamedTuple

from captureprocess import SANITIZER, Capture
from soundserver import SERVERS, Sink, TonePlayer, make_server

PRODUCT = None
CORKED = None
SERVER = SERVERS[0]
SEED = None
RATE = 48000
LIMIT = 16
FIRST_FRAME_TIMEOUT = 20.0
# Each application's stream joins once the server has named it and connected it.
JOIN = 1.0
# A level is read over this much of the capture, as it arrives.
WINDOW = 0.5
LEVEL_TOLERANCE_DB = 0.5
# Below this, relative to the tone, a tone is not heard.
GONE_DB = -40.0
# How long a tone may take to be heard at its level once nothing stands in the way: joining, and
# the hysteresis after the limit was passed.
RESUME = 3.0
# A player that replaces one of sixteen on PipeWire's pulse server is typically heard 2.5 s after it
# starts (the sixth half-second window), and in about one run in five one of the 21 rounds took
# longer, at -1 to -11 dB in its last window at 3 s, alone on the machine and before the hold-up and
# output-device changes alike: how late that server hands out the newcomer's stream is not settled.
REPLACED_WITHIN_PIPEWIRE = 4.0
# Beyond that the round is late, not missed: the same server, busy beside other suites, has been seen
# to hand a newcomer's stream out later still (two rounds in one run, on builds with and without the
# backlog and kept-state changes alike). A replaced player the helper never follows stays unheard
# however long it plays, so a second look this much longer still catches that fault.
REPLACED_LATE_PIPEWIRE = 8.0
# A moved input, on the capture's own time line: silent this soon after it left, heard this soon
# after it came back.
MOVED_AWAY_SILENT = 0.5
MOVED_BACK_HEARD = 1.0
# Levels on the capture's time line are read in blocks of 20 ms: whole cycles of every tone here.
BLOCK = RATE // 50
# Memory and descriptors of a helper that should hold steady, start against end.
RSS_SLACK_KIB = 2048
FD_SLACK = 2
# The capture's pipe: over five seconds of frames.
PIPE_BYTES = 1 << 20


class ChurnPlan(NamedTuple):
    """The churn run, all its numbers."""

    seconds: float = 60.0
    steady: tuple = (500, 0.2)  # the tone that plays throughout: hertz, amplitude
    bursts_every: tuple = (0.150, 0.400)  # a new short-lived player this often (uniform, seconds)
    burst_length: tuple = (0.100, 0.300)  # of sound, in whole 10 ms
    burst: tuple = (1000, 0.1)
    microphone: tuple = (3000, 0.3)  # the tone of the stand-in microphone
    microphone_below_db: float = -60.0
    poll: float = 0.1  # how often the helper's streams are looked at


CHURN = ChurnPlan()

_TABLES = {}


def tone_level(samples, frequency):
    """The amplitude of one whole-hertz sine component, over a whole number of its cycles."""
    count = int(int(len(samples) * frequency / RATE) * RATE / frequency)
    if count == 0:
        return 0.0
    if frequency not in _TABLES:
        step = 2 * math.pi * frequency / RATE
        _TABLES[frequency] = ([math.cos(step * n) for n in range(RATE)], [math.sin(step * n) for n in range(RATE)])
    cosines, sines = _TABLES[frequency]
    real = imaginary = 0.0
    # The tables hold one second, whole cycles of any whole-hertz tone.
    for at in range(0, count, RATE):
        part = samples[at:min(count, at + RATE)]
        real += sum(map(operator.mul, part, cosines))
        imaginary += sum(map(operator.mul, part, sines))
    return 2 * math.hypot(real, imaginary) / count


def db(ratio):
    return 20 * math.log10(ratio) if ratio > 0 else -math.inf


def joined(frames):
    samples = array.array("f")
    for _, _, part in frames:
        samples.extend(part)
    return samples


class CorkedStreams:
    """The corked_streams program: `count` playback streams on a sink, paused from the start."""

    def __init__(self, server, count, sink):
        self.process = subprocess.Popen([CORKED, str(count), sink], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=server.env(), text=True)
        self._expect("ready")

    def _expect(self, word, timeout=20.0):
        readable, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline().strip() if readable else "nothing"
        if line != word:
            raise AssertionError(f"corked_streams said {line!r}, not {word!r}")

    def _command(self, word):
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()
        self._expect(word + "ed")

    def uncork(self):
        self._command("uncork")

    def cork(self):
        self._command("cork")

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class Recorder:
    """What the server delivers to a recorder of its own, mono at RATE: a sink's monitor, or one
    input's own monitor (`input`, its index), which runs on that sink's clock too. The time the
    server kept, and what it had of an application, beside what the capture made of it."""

    def __init__(self, server, sink, input=None):
        command = ["parec", "-d", f"{sink}.monitor", "--format=float32le", "--channels=1", f"--rate={RATE}", "--raw",
                   "--latency-msec=20"] + ([f"--monitor-stream={input}"] if input is not None else [])
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, env=server.env())
        self.data = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            with self.lock:
                self.data += chunk

    def mark(self):
        with self.lock:
            return len(self.data) // 4

    def since(self, mark, until):
        with self.lock:
            samples = array.array("f")
            samples.frombytes(self.data[4 * mark:4 * until])
            return samples

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()


class EdgesTest(unittest.TestCase):
    SINKS = ("main",)

    def setUp(self):
        self.server = make_server(SERVER, [Sink(name, RATE, 2) for name in self.SINKS])
        self.server.start()
        self.addCleanup(self.server.stop)

    def play(self, frequency, amplitude, sink=None, seconds=10):
        """An application playing a tone for `seconds`, or silence until it is stopped."""
        player = TonePlayer(self.server, frequency, amplitude, RATE, sink=sink,
                            seconds=seconds if amplitude else None)
        self.addCleanup(player.stop)
        return player

    def corked(self, count, sink="main"):
        streams = CorkedStreams(self.server, count, sink)
        self.addCleanup(streams.stop)
        return streams

    def await_inputs(self, count, sink="main", timeout=20.0):
        """Waits until `count` applications play on the sink."""
        index = self.server.sink(sink)["index"]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(entry["sink"] == index for entry in self.server.query("list", "sink-inputs")) >= count:
                return
            time.sleep(0.05)
        self.fail(f"{count} inputs never played on {sink}")

    def capture(self, join=JOIN, **env):
        run = Capture([PRODUCT], env=self.server.env(**env))
        self.addCleanup(run.close)
        # Room for a few seconds of frames: the helper drops what its reader leaves in the pipe, and
        # this reader is a thread of a busy test on a loaded machine.
        fcntl.fcntl(run.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        self.assertTrue(run.wait_for_frames(5, FIRST_FRAME_TIMEOUT), run.state())
        time.sleep(join)
        return run

    def mute(self, muted=True):
        self.server.pactl("set-sink-mute", "main", "1" if muted else "0")

    @staticmethod
    def mark(run):
        with run.changed:
            return len(run.frames)

    @staticmethod
    def since(run, mark):
        with run.changed:
            return joined(run.frames[mark:])

    def collect(self, run, seconds):
        """The samples that arrive during the next `seconds`."""
        first = self.mark(run)
        time.sleep(seconds)
        return self.since(run, first)

    def until(self, run, tones, heard=True, within=RESUME):
        """Seconds from now to the start of the first window in which every tone, {hertz: amplitude},
        is at its level (or, with heard False, gone); None if none began within `within`. Also the
        levels of the last window, in dB relative to each tone's."""
        began = time.monotonic()
        while True:
            start = time.monotonic() - began
            samples = self.collect(run, WINDOW)
            levels = {f: db(tone_level(samples, f) / a) for f, a in tones.items()}
            if all(abs(level) <= LEVEL_TOLERANCE_DB if heard else level < GONE_DB for level in levels.values()):
                return start, levels
            if time.monotonic() - began > within:
                return None, levels

    def assert_heard(self, run, tones, within=RESUME, heard=True):
        start, levels = self.until(run, tones, heard, within)
        self.assertIsNotNone(start, f"not {'heard at level' if heard else 'gone'} within {within} s: "
                             + ", ".join(f"{f} Hz at {level:+.1f} dB" for f, level in levels.items())
                             + f"; the helper has {len(self.server.source_outputs(run.pid))} record streams")
        return start

    def assert_quiet_end(self, run):
        ended = run.stop(FIRST_FRAME_TIMEOUT)
        self.assertEqual((ended.status, ended.err), (0, b""))
        self.assertIsNone(run.damage)
        self.assert_no_gaps(run)

    def assert_no_gaps(self, run):
        sequences = [sequence for _, sequence, _ in run.frames]
        missing = [n for n, sequence in enumerate(sequences) if sequence != n]
        self.assertEqual(missing, [], f"frames were dropped: {len(sequences)} came, the last numbered "
                         f"{sequences[-1] if sequences else None}")

    @staticmethod
    def footprint(run):
        """The helper's resident set (KiB) and open descriptors, each the least of a few looks over
        half a second: a look at the default output holds a connection open for a moment."""
        looks = []
        for _ in range(5):
            looks.append((run.memory_kib()["VmRSS"], len(os.listdir(f"/proc/{run.pid}/fd"))))
            time.sleep(0.1)
        return min(rss for rss, _ in looks), min(fds for _, fds in looks)


class FollowedInputsTest(EdgesTest):
    """How many inputs are followed, and what happens past the limit and back under it."""

    def test_seventeen_playing_at_start_leave_one_stream_and_flat_memory(self):
        for _ in range(LIMIT + 1):
            self.play(0, 0.0)
        self.await_inputs(LIMIT + 1)
        run = self.capture(join=3.0)
        first, before = self.server.source_outputs(run.pid), run.memory_kib()["VmRSS"]
        time.sleep(5.0)
        second, after = self.server.source_outputs(run.pid), run.memory_kib()["VmRSS"]
        print(f"{SERVER}, {LIMIT + 1} playing at start: {len(first)} then {len(second)} record streams, "
              f"RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB over 5 s")
        with self.subTest("only the sink's monitor is recorded"):
            self.assertEqual([len(first), len(second)], [1, 1], "the helper's record streams 3 s and 8 s in")
        with self.subTest("memory holds steady"):
            self.assertLess(after - before, RSS_SLACK_KIB)
        self.assert_quiet_end(run)

    def test_sixteen_with_one_replaced_twenty_times_are_all_followed(self):
        for _ in range(LIMIT - 1):
            self.play(0, 0.0)
        frequencies = (1000, 1500)
        player = self.play(frequencies[0], 0.2)
        self.await_inputs(LIMIT)
        run = self.capture()
        self.mute()
        took, late, missed = [], [], []
        # Round 0 is the first player's; each one after replaces the player before.
        for turn in range(21):
            frequency = frequencies[turn % 2]
            if turn:
                player.stop()
                player = self.play(frequency, 0.2)
            start, levels = self.until(run, {frequency: 0.2},
                                       within=REPLACED_WITHIN_PIPEWIRE if SERVER == "pipewire" else RESUME)
            if start is None and SERVER == "pipewire":
                first = levels[frequency]
                start, levels = self.until(run, {frequency: 0.2}, within=REPLACED_LATE_PIPEWIRE)
                if start is not None:
                    late.append(f"round {turn} ({first:+.1f} dB at {REPLACED_WITHIN_PIPEWIRE:.0f} s)")
                    continue
            if start is None:
                missed.append(f"round {turn}: {levels[frequency]:+.1f} dB")
            else:
                took.append(start)
        print(f"{SERVER}, 16 with one replaced: heard in {21 - len(missed) - len(late)} of 21 rounds"
              + (f", within {max(took):.2f} s" if took else "")
              + (f"; late: {', '.join(late)}" if late else ""))
        self.assertFalse(missed, "not heard at its level through the mute in " + "; ".join(missed))
        self.assert_quiet_end(run)

    def test_paused_inputs_do_not_count(self):
        paused = self.corked(LIMIT)
        self.play(1000, 0.2, seconds=40)
        self.await_inputs(LIMIT + 1)
        run = self.capture()
        self.mute()
        tone = {1000: 0.2}
        phases = [
            # what is done, whether the tone is heard through the mute after it
            ("one playing beside 16 paused", lambda: None, True),
            ("all 17 playing: the sink's monitor, muted", paused.uncork, False),
            ("16 paused again", paused.cork, True),
        ]
        for name, action, heard in phases:
            with self.subTest(name):
                action()
                took = self.assert_heard(run, tone, heard=heard)
                print(f"{SERVER}, {name}: {'heard' if heard else 'gone'} after {took:.2f} s")
        self.assert_quiet_end(run)

    def test_back_under_the_limit_the_applications_are_followed_again(self):
        tones = {440: 0.1, 1000: 0.1, 1500: 0.1}
        for frequency, amplitude in tones.items():
            self.play(frequency, amplitude, seconds=40)
        others = [self.play(0, 0.0) for _ in range(17)]
        self.await_inputs(20)
        run = self.capture()
        with self.subTest("20 playing: heard through the sink's monitor"):
            self.assert_heard(run, tones)
        self.mute()
        for player in others:
            player.stop()
        with self.subTest("3 left, muted: heard through their own streams"):
            took = self.assert_heard(run, tones)
            print(f"{SERVER}, back under the limit: heard after {took:.2f} s")
        with self.subTest("no stream left behind"):
            self.assertLessEqual(len(self.server.source_outputs(run.pid)), 1 + len(tones))
        self.assert_quiet_end(run)


class MovedInputTest(EdgesTest):
    """An input moved to another sink leaves the capture, and joins again when it comes back."""

    SINKS = ("main", "other")

    def blocks(self, samples, frequency):
        return [tone_level(samples[at:at + BLOCK], frequency) for at in range(0, len(samples) - BLOCK + 1, BLOCK)]

    def placed(self, index, sink, timeout=4.0):
        """When the server names the sink input as playing on `sink`; None if it does not in time."""
        target = self.server.sink(sink)["index"]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(str(entry["index"]) == index and entry["sink"] == target
                   for entry in self.server.query("list", "sink-inputs")):
                return time.monotonic()
            time.sleep(0.02)
        return None

    def test_moves(self):
        frequency, amplitude = 1000, 0.2
        player = self.play(frequency, amplitude, seconds=60)
        index = player.sink_input()
        run = self.capture()
        self.mute()
        self.assert_heard(run, {frequency: amplitude})
        gone = amplitude * 10 ** (GONE_DB / 20)
        cases = [
            # name, the sinks it is moved to in a row, what is expected
            ("moved away and straight back", ("other", "main"), "heard"),
            ("moved away", ("other",), "gone"),
            ("moved back", ("main",), "heard"),
        ]
        for turn in range(3):
            for name, sinks, expected in cases:
                with self.subTest(f"{name}, round {turn}"):
                    at, began = self.mark(run), time.monotonic()
                    for sink in sinks:
                        moved = self.server.pactl("move-sink-input", index, sink, check=False)
                        self.assertEqual(moved.returncode, 0, f"{moved.stderr.strip()}; the player "
                                         f"{'ended' if player.process.poll() is not None else 'plays'}")
                    # Measured from when the server has the input where it was sent: PipeWire's
                    # session manager now and then takes seconds to relink a moved stream, or leaves
                    # it where it was, and meanwhile the application plays on the sink it names.
                    placed = self.placed(index, sinks[-1])
                    if placed is None:
                        print(f"{SERVER}, {name}: the server left the input elsewhere; round not judged")
                        self.server.pactl("move-sink-input", index, "main", check=False)
                        time.sleep(2.5)
                        continue
                    placed -= began
                    time.sleep(max(0.0, began + placed + 2.0 - time.monotonic()))
                    samples = self.since(run, at)
                    levels = self.blocks(samples, frequency)
                    if expected == "gone":
                        loud = [n for n, level in enumerate(levels) if level > gone]
                        silent_from = (loud[-1] + 1 if loud else 0) * BLOCK / RATE
                        print(f"{SERVER}, {name}: placed after {placed:.2f} s, silent from {silent_from:.2f} s")
                        self.assertLessEqual(silent_from, placed + MOVED_AWAY_SILENT,
                                             "still heard at the end" if loud and loud[-1] == len(levels) - 1 else "")
                    else:
                        # Heard from the end of its last silence (at once if it never fell silent),
                        # and at its level at the end: the best of the last two half seconds.
                        silent = [n for n, level in enumerate(levels) if level <= gone]
                        heard_from = (silent[-1] + 1 if silent else 0) * BLOCK / RATE
                        half = RATE // 2
                        tail = max(db(tone_level(samples[len(samples) - k * half:len(samples) - (k - 1) * half],
                                                 frequency) / amplitude) for k in (1, 2))
                        print(f"{SERVER}, {name}: placed after {placed:.2f} s, heard from {heard_from:.2f} s, "
                              f"at {tail:+.2f} dB at the end")
                        self.assertLessEqual(heard_from, placed + MOVED_BACK_HEARD)
                        self.assertAlmostEqual(tail, 0.0, delta=LEVEL_TOLERANCE_DB, msg="at the end")
        self.assert_quiet_end(run)


class ChurnTest(EdgesTest):
    """A minute of short-lived players beside one steady application and a microphone."""

    SINKS = ("main", "mic")

    def burst_files(self, folder):
        """One file of sound for each burst length, in whole 10 ms (whole cycles of the burst's tone)."""
        frequency, amplitude = CHURN.burst
        files = {}
        shortest, longest = (round(x * 100) for x in CHURN.burst_length)
        for tens in range(shortest, longest + 1):
            count = tens * RATE // 100
            values = [amplitude * math.sin(2 * math.pi * frequency * n / RATE) for n in range(count)]
            path = os.path.join(folder, f"{tens}.raw")
            with open(path, "wb") as out:
                out.write(struct.pack(f"<{2 * count}f", *[x for x in values for _ in range(2)]))
            files[tens] = path
        return files

    def test_churn_beside_a_microphone(self):
        chooser = random.Random(SEED)
        folder = tempfile.mkdtemp(prefix="qc-churn-")
        self.addCleanup(shutil.rmtree, folder, True)
        files = self.burst_files(folder)
        steady_frequency, steady_amplitude = CHURN.steady
        microphone_frequency, microphone_amplitude = CHURN.microphone
        steady_player = self.play(steady_frequency, steady_amplitude, seconds=int(CHURN.seconds) + 30)
        self.play(microphone_frequency, microphone_amplitude, sink="mic", seconds=int(CHURN.seconds) + 30)
        self.server.pactl("set-default-source", "mic.monitor")
        microphone = self.server.source("mic.monitor")["index"]
        # AddressSanitizer holds what is freed aside (up to 256 MB) before it reuses it, which
        # reads as growth for the whole minute (4.5 MB in its second half): here it holds 1 MB, so
        # a use soon after a free is still caught.
        quarantine = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}
        run = self.capture(**(quarantine if "address" in SANITIZER else {}))
        self.mute()
        self.assert_heard(run, {steady_frequency: steady_amplitude})

        on_microphone, polls, unanswered, most = [], 0, 0, 0
        stop_polling = threading.Event()

        def poll():
            nonlocal polls, unanswered, most
            while not stop_polling.wait(CHURN.poll):
                try:
                    outputs = self.server.source_outputs(run.pid)
                except (subprocess.SubprocessError, ValueError):
                    unanswered += 1
                    continue
                polls += 1
                most = max(most, len(outputs))
                if any(output["source"] == microphone for output in outputs):
                    on_microphone.append(round(time.monotonic() - started, 2))

        rss, fds = self.footprint(run)
        # The steady application as the server had it: the time kept, and any gap of its own.
        reference = Recorder(self.server, "main", steady_player.sink_input())
        self.addCleanup(reference.stop)
        time.sleep(JOIN)
        with run.changed:
            first, started, kept = len(run.frames), time.monotonic(), reference.mark()
        poller = threading.Thread(target=poll)
        poller.start()
        players, played = [], 0.0
        command = ["pacat", "--playback", "-d", "main", "--format=float32le", f"--rate={RATE}", "--channels=2",
                   "--raw", "--latency-msec=50"]
        moment, halfway = started, None
        while moment < started + CHURN.seconds:
            if SANITIZER and halfway is None and moment >= started + CHURN.seconds / 2:
                # A sanitizer's shadow memory and allocator grow with the helper's new memory for a
                # while (4.4 MB in all under ThreadSanitizer): under one, memory is judged over the
                # second half, against the run's own footprint after the first.
                halfway = self.footprint(run)
            tens = chooser.randint(*(round(x * 100) for x in CHURN.burst_length))
            with open(files[tens], "rb") as sound:
                players.append(subprocess.Popen(command, stdin=sound, env=self.server.env()))
            played += CHURN.burst[1] ** 2 / 2 * tens / 100
            players = [player for player in players if player.poll() is None]
            moment += chooser.uniform(*CHURN.bursts_every)
            time.sleep(max(0.0, moment - time.monotonic()))
        for player in players:
            player.wait(30)
        time.sleep(1.0)
        with run.changed:
            last, ended, kept = len(run.frames), time.monotonic(), reference.since(kept, reference.mark())
        stop_polling.set()
        poller.join()
        time.sleep(JOIN)
        rss_end, fds_end = self.footprint(run)
        ended_run = run.stop(FIRST_FRAME_TIMEOUT)

        def seconds(samples):
            return [samples[at:at + RATE] for at in range(0, len(samples) - RATE + 1, RATE)]

        samples = joined(run.frames[first:last])
        windows = seconds(samples)
        steady = [db(tone_level(window, steady_frequency) / steady_amplitude) for window in windows]
        off = [n for n, level in enumerate(steady) if abs(level) > LEVEL_TOLERANCE_DB]
        # A second the server itself played short (the machine starved the player or the server) is
        # not the capture's: the two time lines lie within a second of each other.
        starved = {n for n, window in enumerate(seconds(kept))
                   if abs(db(tone_level(window, steady_frequency) / steady_amplitude)) > LEVEL_TOLERANCE_DB}
        excused = [n for n in off if starved & {n - 1, n, n + 1}]
        heard_microphone = [db(tone_level(window, microphone_frequency) / microphone_amplitude) for window in windows]
        # What is not the steady tone is the bursts' (the microphone's being nothing).
        total = sum(x * x for x in samples) / RATE
        steady_energy = sum((steady_amplitude * 10 ** (level / 20)) ** 2 / 2 for level in steady)
        rate, server_rate = len(samples) / RATE / (ended - started), len(kept) / RATE / (ended - started)
        print(f"{SERVER}, churn (seed {SEED}) {ended - started:.0f} s: {len(windows)} windows, steady tone "
              f"{min(steady):+.2f} to {max(steady):+.2f} dB ({len(off)} seconds off, {len(excused)} of them "
              f"short on the server too), microphone at most {max(heard_microphone):+.1f} dB, samples {rate:.4f} x "
              f"the clock (the server's {server_rate:.4f}), {polls} looks ({unanswered} unanswered; at most {most} record streams), on the "
              f"microphone {len(on_microphone)} times, RSS {rss / 1024:.1f} -> "
              f"{f'{halfway[0] / 1024:.1f} (halfway) -> ' if halfway else ''}{rss_end / 1024:.1f} MiB, "
              f"descriptors {fds} -> {fds_end}, short sounds arrived {(total - steady_energy) / played:.0%}")
        with self.subTest("a quiet end, no frame missing"):
            self.assertEqual((ended_run.status, ended_run.err, run.damage), (0, b"", None))
            self.assert_no_gaps(run)
        with self.subTest("the steady tone at its level in every second"):
            self.assertEqual([f"second {n}: {steady[n]:+.1f} dB" for n in off if n not in excused], [])
        with self.subTest("the microphone never heard"):
            self.assertEqual([n for n, level in enumerate(heard_microphone) if level > CHURN.microphone_below_db], [])
        with self.subTest("never recording the microphone"):
            self.assertEqual(on_microphone, [], "seconds into the run")
            self.assertGreater(polls, CHURN.seconds / CHURN.poll / 4, "too few looks")
        with self.subTest("samples keep the clock, as far as the sink did"):
            self.assertLessEqual(rate, 1.01)
            self.assertGreaterEqual(rate, min(1.0, server_rate) - 0.01)
        with self.subTest("memory and descriptors hold steady"):
            self.assertLess(rss_end - (halfway or (rss,))[0], RSS_SLACK_KIB)
            self.assertLessEqual(fds_end - fds, FD_SLACK)


def main():
    global PRODUCT, CORKED, SERVER, SEED
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--corked", required=True)
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    parser.add_argument("--seed", type=int, default=None)
    arguments, rest = parser.parse_known_args()
    PRODUCT, CORKED, SERVER = arguments.product, arguments.corked, arguments.server
    SEED = arguments.seed if arguments.seed is not None else random.randrange(1 << 30)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
