"""The helper held up (SIGSTOP: a debugger, a loaded machine, a frozen cgroup) while one or two
applications play, then continued: what the server kept of the time it was stopped is delivered,
what it dropped (a hold-up longer than its record buffer) is counted by sequence gaps, and the
applications are back on the stream's time line, in line with each other, right after the backlog.

How a gap is turned into samples: between consecutive frames, (later - earlier - 1) mod 2^32
sequence numbers were used up, each standing for as many samples as the frame before the gap held.

Both are judged against the wall clock through each frame's arrival: offset = (samples up to the end
of the frame) / rate - arrival time. Steady capture keeps the best (largest) offset of a second
constant, since the frames come with the sink's latency; samples missing lower it for good. So over
the window from a second before the stop to 1.5 s after the continue, what is missing of rate x
wall-clock is (best offset before - best offset after) x rate: counting the delivered samples alone,
it must be within 5 % of the window where the server kept the hold-up, and counting the gaps too,
within 1 % always.

The stream's time line: the sample at wall time t is (t + best offset before the stop) x rate, the
gaps counted. Where the server kept the hold-up, every block of the backlog is the tone,
and so is every block from half a second after the continue on. Each application marks its time
line with a spike every half second (the first up, the second down): the second's spikes stay where
they were against the first's, within 10 ms. Past the server's buffer each stream loses what it
lost, at moments of its own: there only the count is judged.

What it catches, measured with each rule taken out: without the mix's wait for every
application's backlog, on a pulse-made PipeWire sink (which hands one application's backlog over
before the next one's) most of the backlog came out as silence and the second application moved
40 ms and 160 ms against the first; without the backlog's pace, 83 to 88 % was delivered on both
kinds of PipeWire sink, the rest dropped as chunks for the reader's full pipe (on PulseAudio none
was lost).

With --native the sink is made by PipeWire itself; its monitor alone is the capture.

Usage: test_hold_up.py <path to quillcast-capture> [--server pulseaudio|pipewire] [--native]
                      [--applications 1|2] [--hold-ups SECONDS...] [--channels N]
"""

import argparse
import math
import signal
import threading
import time

from captureprocess import Capture
from soundserver import SERVERS, Sink, TonePlayer, conclude, make_server

RATE = 48000
FREQUENCIES = (440, 660)
AMPLITUDE = 0.1
# The spikes: well above the tones' sum, one up and one down, found by a threshold between.
CLICKS = (0.6, -0.6)
CLICK_FOUND = 0.35
CLICK_PERIOD = RATE // 2
FIRST_FRAME_TIMEOUT = 20.0
# Each application's stream joins once the server has named it and connected it.
JOIN = 1.5
HOLD_UPS = [3.0, 10.0]
BEFORE = 1.0
AFTER = 1.5
# The tone is back within this long of SIGCONT on the stream's time line, and stays.
BACK = 0.5
COUNTED_TOLERANCE = 0.01
DELIVERED_TOLERANCE = 0.05
IN_LINE = 0.010
BLOCK = RATE // 50
# What a server keeps of a record stream: its default buffer of 4 MiB.
SERVER_BUFFER_BYTES = 4 * 1024 * 1024


class Arrivals:
    """Every frame as it comes: (arrival time, count, sequence, samples)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.frames = []

    def __call__(self, frame):
        now = time.monotonic()
        _, sequence, samples = frame
        with self.lock:
            self.frames.append((now, len(samples), sequence, samples))

    def snapshot(self):
        with self.lock:
            return list(self.frames)


def time_line(frames):
    """(arrival, start on the time line, samples delivered so far, samples) of each frame."""
    result, position, delivered, previous = [], 0, 0, None
    for arrival, count, sequence, samples in frames:
        if previous is not None:
            position += ((sequence - previous[1] - 1) % (1 << 32)) * previous[0]
        result.append((arrival, position, delivered, samples))
        position += count
        delivered += count
        previous = (count, sequence)
    return result


def best(line, start, end, counted):
    """The best offset of the frames that arrived from `start` to `end`: with the gaps, or without."""
    values = [((position if counted else delivered) + len(samples)) / RATE - arrival
              for arrival, position, delivered, samples in line if start <= arrival <= end]
    return max(values) if values else None


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def blocks(line, start, end):
    """(position, RMS) of each whole block of delivered samples inside [start, end) of the time line."""
    result = []
    for _, position, _, samples in line:
        for at in range(max(0, start - position), min(len(samples), end - position) - BLOCK + 1, BLOCK):
            result.append((position + at, rms(samples[at:at + BLOCK])))
    return result


def spikes(line, start, end, sign):
    found = []
    for _, position, _, samples in line:
        for at in range(max(0, start - position), min(len(samples), end - position)):
            if samples[at] * sign > CLICK_FOUND:
                found.append(position + at)
    return found


def apart(line, start, end):
    """How far the second application's spikes lie after the first's (samples, median), or None."""
    ups, downs = spikes(line, start, end, 1), spikes(line, start, end, -1)
    if not ups or not downs:
        return None
    distances = sorted(min(((down - up) % CLICK_PERIOD for up in ups), key=lambda d: min(d, CLICK_PERIOD - d))
                       for down in downs)
    return distances[len(distances) // 2]


def judge(frames, stopped, continued, held, applications, kept):
    """The faults of one hold-up, and what it printed."""
    faults = []
    line = time_line(frames)
    window = continued + AFTER - (stopped - BEFORE)
    offsets = {}
    for counted in (False, True):
        before = best(line, stopped - BEFORE, stopped, counted)
        after = best(line, continued + BACK, continued + AFTER, counted)
        if before is None or after is None:
            return [f"{held} s: no frames before the stop or after the continue"]
        offsets[counted] = before, after
    delivered = 1 - (offsets[False][0] - offsets[False][1]) / window
    counted = 1 - (offsets[True][0] - offsets[True][1]) / window
    print(f"{held:g} s held up, {applications} playing: delivered {100 * delivered:.1f} % of rate x wall-clock, "
          f"with the gaps' count {100 * counted:.1f} % (window {window:.2f} s)")
    if abs(counted - 1) > COUNTED_TOLERANCE:
        faults.append(f"{held} s: delivered + counted {100 * counted:.1f} % of rate x wall-clock")
    if kept and abs(delivered - 1) > DELIVERED_TOLERANCE:
        faults.append(f"{held} s: the server kept the hold-up, but only {100 * delivered:.1f} % was delivered")

    if not kept:
        return faults

    # The stream's time line, by the offset before the stop.
    def at(moment):
        return int((moment + offsets[True][0]) * RATE)

    level = AMPLITUDE * math.sqrt(applications / 2)
    judged = [(at(continued + BACK), at(continued + AFTER), "after it came back"),
              (at(stopped), at(continued), "of the backlog")]
    for start, end, what in judged:
        found = blocks(line, start, end)
        quiet = [position for position, value in found if value < level / 2]
        if not found:
            faults.append(f"{held} s: no samples {what} delivered")
        elif quiet:
            faults.append(f"{held} s: {len(quiet)} of {len(found)} blocks of {BLOCK} samples {what} without the tone")
    if applications == 2:
        first = apart(line, at(stopped - BEFORE), at(stopped))
        then = apart(line, at(continued + BACK), at(continued + AFTER))
        if first is None or then is None:
            found = [(len(spikes(line, a, b, 1)), len(spikes(line, a, b, -1)))
                     for a, b in ((at(stopped - BEFORE), at(stopped)), (at(continued + BACK), at(continued + AFTER)))]
            faults.append(f"{held} s: the applications' spikes not found ({first}, {then}; samples past the "
                          f"threshold up and down, before the stop and after the continue: {found})")
        else:
            moved = (then - first + CLICK_PERIOD // 2) % CLICK_PERIOD - CLICK_PERIOD // 2
            print(f"{held:g} s held up: the second application {1000 * moved / RATE:+.1f} ms against the first")
            if abs(moved) > IN_LINE * RATE:
                faults.append(f"{held} s: the second application moved {1000 * moved / RATE:+.1f} ms against the "
                              f"first")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    parser.add_argument("--native", action="store_true", help="on PipeWire, a sink made natively")
    parser.add_argument("--applications", type=int, choices=(1, 2), default=1)
    parser.add_argument("--hold-ups", type=float, nargs="+", default=HOLD_UPS, help="seconds held up, in turn")
    parser.add_argument("--channels", type=int, default=2, help="of the sink and the applications")
    arguments = parser.parse_args()
    buffer_seconds = SERVER_BUFFER_BYTES / (4 * arguments.channels * RATE)

    faults = []
    arrivals = Arrivals()
    played = int(JOIN + sum(BEFORE + held + AFTER for held in arguments.hold_ups) + FIRST_FRAME_TIMEOUT + 10)
    sink = Sink("main", RATE, arguments.channels, native=arguments.native)
    with make_server(arguments.server, [sink]) as server:
        players = []
        try:
            for frequency, click in list(zip(FREQUENCIES, CLICKS))[:arguments.applications]:
                players.append(TonePlayer(server, frequency, AMPLITUDE, RATE, channels=arguments.channels,
                                          seconds=played, click=click))
            with Capture(arguments.product, server.env(), on_frame=arrivals) as run:
                if not run.wait_for_frames(5, FIRST_FRAME_TIMEOUT):
                    faults.append(f"no frames: {run.state()}")
                time.sleep(JOIN)
                for held in arguments.hold_ups if not faults else ():
                    time.sleep(BEFORE)
                    stopped = time.monotonic()
                    run.signal(signal.SIGSTOP)
                    time.sleep(held)
                    run.signal(signal.SIGCONT)
                    continued = time.monotonic()
                    time.sleep(AFTER + 0.2)
                    # A little short of the buffer is kept whole; well past it, the server drops.
                    faults += judge(arrivals.snapshot(), stopped, continued, held, arguments.applications,
                                    kept=held < buffer_seconds - 0.5)
                    if run.proc.poll() is not None:
                        faults.append(f"{held} s: ended: {run.state()}")
                        break
                if not faults:
                    status, _, error = run.stop(FIRST_FRAME_TIMEOUT)
                    if (status, error) != (0, b""):
                        faults.append(f"the quiet stop gave {status}: {error.decode()!r}")
        finally:
            for player in players:
                player.stop()
    kind = arguments.server + (" (native sink)" if arguments.native else "")
    conclude(f"{kind}: {arguments.applications} playing, held up for "
             f"{', '.join(f'{held:g}' for held in arguments.hold_ups)} s, {len(arrivals.frames)} frames, "
             f"{len(faults)} faults", faults)


if __name__ == "__main__":
    main()
