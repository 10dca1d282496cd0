#!/usr/bin/env python3
"""How much of a new application's first audio quillcast-capture misses, beside parec on the sink's
own monitor, per kind of sink.

Usage: first_audio.py <path to quillcast-capture> [--starts N] [--sinks KIND[,KIND...]]
                      [--latency-msec MS] [--background]

For each kind of sink (as compare_parec.py names them: pulseaudio, pipewire-native, pipewire-pulse;
all three by default) a private server with one stereo null sink at 48 kHz is started, and the
helper and `parec -d <sink>.monitor` (the sink's own channels, at 40 ms) record it throughout. Then
--starts times (20 by default) a new application (pacat, asking --latency-msec, 50 by default)
plays a ramp into the sink: half a second whose every sample is known (0.1 rising by a fixed step,
the same in both channels, from silence), then ends; the next starts 0.6 to 1.2 s later, so starts
meet the sink's rendering at every phase. With --background one more application plays silence
throughout, as a desktop often has one open.

Each recording is then searched for the ramps: a ramp's first recorded sample tells which sample
of it came first, so how much of its start was missed (ms); its last, how much of its end; gaps
in it, how much was lost in between. The
closing table gives per recorder the median and the largest over the starts, and per start the
helper's miss beyond the monitor's.
"""

import argparse
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from captureprocess import Capture  # noqa: E402
from framestream import samples_of  # noqa: E402
from soundserver import Sink, make_server  # noqa: E402

RATE = 48000
RAMP = RATE // 2
BASE = 0.1
STEP = 0.5 / RAMP
# Nothing else is loud: a recorded sample above this is part of a ramp.
LOUD = BASE / 2
SINK_KINDS = {"pulseaudio": ("pulseaudio", False), "pipewire-native": ("pipewire", True),
              "pipewire-pulse": ("pipewire", False)}


def ramps(samples):
    """Per ramp heard: (first, last, lost) ramp indices: the first and last sample of it recorded, and
    how many between them were not. A ramp can come in several stretches where the server lost
    audio in its middle; a stretch that goes back in the ramp, or comes long after, is a new one."""
    stretches = []
    start = None
    for i, value in enumerate(samples):
        if value > LOUD:
            if start is None:
                start = i
        elif start is not None:
            stretches.append((start, i - 1))
            start = None
    if start is not None:
        stretches.append((start, len(samples) - 1))
    found = []
    previous_end = None
    for a, b in stretches:
        first, last = round((samples[a] - BASE) / STEP), round((samples[b] - BASE) / STEP)
        if found and first > found[-1][1] and a - previous_end < RAMP:
            head, tail, lost = found[-1]
            found[-1] = (head, last, lost + first - tail - 1 + (last - first + 1) - (b - a + 1))
        else:
            found.append((first, last, (last - first + 1) - (b - a + 1)))
        previous_end = b
    return found


class Parec:
    """parec on the sink's monitor, its sink's own channels; the first channel kept."""

    def __init__(self, server, sink):
        self.process = subprocess.Popen(
            ["parec", "-d", f"{sink.name}.monitor", "--format=float32le", f"--rate={RATE}",
             f"--channels={sink.channels}", "--latency-msec=40", "--raw"],
            env=server.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.channels = sink.channels
        self.data = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := os.read(self.process.stdout.fileno(), 65536):
            self.data += chunk

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(5)
        self.reader.join(5)
        self.process.stdin.close()
        self.process.stdout.close()
        usable = len(self.data) - len(self.data) % (4 * self.channels)
        return samples_of(bytes(self.data[:usable]))[::self.channels]


def measure(kind, arguments, ramp_file):
    server_kind, native = SINK_KINDS[kind]
    sink = Sink("bench", RATE, 2, native=native)
    with make_server(server_kind, [sink]) as server:
        background = None
        if arguments.background:
            with open("/dev/zero", "rb") as zeros:
                background = subprocess.Popen(
                    ["pacat", "--playback", "-d", sink.name, "--format=float32le", f"--rate={RATE}", "--channels=2",
                     "--raw", f"--latency-msec={arguments.latency_msec}"], stdin=zeros, env=server.env())
        helper = Capture([os.path.abspath(arguments.product)], env=server.env())
        parec = Parec(server, sink)
        try:
            # Both connected and the sink running at their latency before the first start.
            time.sleep(2)
            for number in range(arguments.starts):
                with open(ramp_file, "rb") as ramp:
                    subprocess.run(["pacat", "--playback", "-d", sink.name, "--format=float32le", f"--rate={RATE}",
                                    "--channels=2", "--raw", f"--latency-msec={arguments.latency_msec}"],
                                   stdin=ramp, env=server.env(), check=True, timeout=30)
                time.sleep(random.uniform(0.6, 1.2))
            time.sleep(0.5)
        finally:
            helper.stop(5)
            monitor = parec.stop()
            if background:
                background.kill()
                background.wait()
    return ramps(helper.samples()), ramps(monitor)


def misses(found, starts):
    """Per start: ms missed at the start, at the end and in between; a ramp not found at all is
    missed whole."""
    whole = RAMP * 1000 / RATE
    missing = [whole] * (starts - len(found))
    return ([first * 1000 / RATE for first, _, _ in found] + missing,
            [(RAMP - 1 - last) * 1000 / RATE for _, last, _ in found] + missing,
            [max(lost, 0) * 1000 / RATE for _, _, lost in found] + [0.0] * len(missing))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("product")
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--sinks", type=lambda text: text.split(","), default=list(SINK_KINDS),
                        help=f"kinds of sink, of {', '.join(SINK_KINDS)} (default: all)")
    parser.add_argument("--latency-msec", type=int, default=50, help="the new application's latency")
    parser.add_argument("--background", action="store_true", help="one more application plays silence throughout")
    arguments = parser.parse_args()
    for kind in arguments.sinks:
        if kind not in SINK_KINDS:
            parser.error(f"unknown kind of sink {kind!r}")

    with tempfile.NamedTemporaryFile(suffix=".raw") as ramp_file:
        values = [BASE + STEP * k for k in range(RAMP)]
        ramp_file.write(struct.pack(f"<{2 * RAMP}f", *[v for v in values for _ in range(2)]))
        ramp_file.flush()
        lines = []
        for kind in arguments.sinks:
            helper, monitor = measure(kind, arguments, ramp_file.name)
            print(f"{kind}: ramps found: helper {len(helper)}, monitor {len(monitor)} of {arguments.starts}",
                  flush=True)
            helper_head, helper_tail, helper_lost = misses(helper, arguments.starts)
            monitor_head, monitor_tail, monitor_lost = misses(monitor, arguments.starts)
            # Paired in order: each recorder hears every ramp, or the count above says otherwise.
            beyond = [h - m for h, m in zip(helper_head, monitor_head)]
            for name, head, tail, lost in (("quillcast-capture", helper_head, helper_tail, helper_lost),
                                           ("parec (monitor)", monitor_head, monitor_tail, monitor_lost)):
                lines.append(f"| {kind:15} | {name:17} | {statistics.median(head):6.1f} | {max(head):6.1f} | "
                             f"{statistics.median(tail):6.1f} | {max(tail):6.1f} | {max(lost):6.1f} | "
                             + (f"{statistics.median(beyond):6.1f} | {max(beyond):6.1f} |"
                                if name == "quillcast-capture" else "     - |      - |"))
    print()
    print(f"First audio of a new application, {arguments.starts} starts per sink, the application at "
          f"{arguments.latency_msec} ms{', one more playing silence' if arguments.background else ''}: "
          "ms missed at its start, at its end and in between")
    print("| sink            | recorder          | start median | max | end median | max | between, max "
          "| start beyond the monitor's, median | max |")
    print("|---|---|---|---|---|---|---|---|---|")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
