"""The helper held up (SIGSTOP: a debugger, a loaded machine, a frozen cgroup) while an application
plays a steady tone, then continued: every sample of the time it was stopped is either delivered or
counted by a sequence gap, and the application's audio is back soon after it continues. What the
server kept while the helper was stopped arrives late; what the server dropped cannot arrive, but
the helper knows the time that passed and uses up sequence numbers for it.

How a gap is turned into samples: between consecutive frames, (later - earlier - 1) mod 2^32
sequence numbers were used up, each standing for as many samples as the frame before the gap held.

The count is judged against the wall clock through each frame's arrival: offset = (samples
delivered and counted up to the end of the frame) / rate - arrival time. Steady capture keeps the
best (largest) offset of a second constant, since the frames come with the sink's latency; samples
lost without a count lower it for good. So over the window from a second before the stop to 1.5 s
after the continue, delivered + counted - rate x wall-clock = (best offset after - best offset
before) x rate, which must be within 1 % of the window.

With --native the sink is made by PipeWire itself; its monitor alone is the capture.

Usage: test_hold_up.py <path to quillcast-capture> [--server pulseaudio|pipewire] [--native]
                      [--hold-ups SECONDS...] [--channels N]
"""

import argparse
import math
import signal
import threading
import time

from captureprocess import Capture
from soundserver import SERVERS, Sink, TonePlayer, conclude, make_server

RATE = 48000
FREQUENCY = 440
AMPLITUDE = 0.3
FIRST_FRAME_TIMEOUT = 20.0
# Each application's stream joins once the server has named it and connected it.
JOIN = 1.5
HOLD_UPS = [3.0, 10.0]
BEFORE = 1.0
AFTER = 1.5
# The tone is back within this long of SIGCONT, and stays.
BACK = 0.5
TOLERANCE = 0.01
# The mono mix of the stereo tone; a block of live tone is well above half its RMS.
TONE_RMS = AMPLITUDE / math.sqrt(2)
BLOCK = RATE // 50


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


def offsets(frames):
    """(arrival time, offset) of each frame, its samples and the gaps before it counted."""
    result, counted, previous = [], 0, None
    for arrival, count, sequence, _ in frames:
        if previous is not None:
            gap = (sequence - previous[1] - 1) % (1 << 32)
            counted += gap * previous[0]
        counted += count
        previous = (count, sequence)
        result.append((arrival, counted / RATE - arrival))
    return result


def best(points, start, end):
    values = [offset for arrival, offset in points if start <= arrival <= end]
    return max(values) if values else None


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def judge(frames, stopped, continued, held):
    """The faults of one hold-up."""
    faults = []
    points = offsets(frames)
    before = best(points, stopped - BEFORE, stopped)
    after = best(points, continued + BACK, continued + AFTER)
    if before is None or after is None:
        return [f"{held} s: no frames before the stop or after the continue"]
    window = continued + AFTER - (stopped - BEFORE)
    missing = before - after
    print(f"{held} s held up: {missing * 1000:+.1f} ms of the {window:.2f} s window neither delivered nor counted")
    if abs(missing) > TOLERANCE * window:
        faults.append(f"{held} s: delivered + counted off rate x wall-clock by {missing * 1000:+.1f} ms "
                      f"over {window:.2f} s")
    early = [samples for arrival, _, _, samples in frames if continued <= arrival <= continued + BACK]
    if not any(rms(samples) > TONE_RMS / 2 for samples in early):
        faults.append(f"{held} s: no tone within {BACK} s of the continue")
    # From then on every block is the tone: nothing came back as silence.
    later = [x for arrival, _, _, samples in frames if continued + BACK < arrival <= continued + AFTER
             for x in samples]
    quiet = [at for at in range(0, len(later) - BLOCK + 1, BLOCK) if rms(later[at:at + BLOCK]) < TONE_RMS / 2]
    if quiet:
        faults.append(f"{held} s: {len(quiet)} blocks of {BLOCK} samples without the tone after it came back")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    parser.add_argument("--native", action="store_true", help="on PipeWire, a sink made natively")
    parser.add_argument("--hold-ups", type=float, nargs="+", default=HOLD_UPS, help="seconds held up, in turn")
    parser.add_argument("--channels", type=int, default=2, help="of the sink and the application")
    arguments = parser.parse_args()

    faults = []
    arrivals = Arrivals()
    played = int(JOIN + sum(BEFORE + held + AFTER for held in arguments.hold_ups) + FIRST_FRAME_TIMEOUT + 10)
    sink = Sink("main", RATE, arguments.channels, native=arguments.native)
    with make_server(arguments.server, [sink]) as server:
        player = TonePlayer(server, FREQUENCY, AMPLITUDE, RATE, channels=arguments.channels, seconds=played)
        try:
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
                    faults += judge(arrivals.snapshot(), stopped, continued, held)
                    if run.proc.poll() is not None:
                        faults.append(f"{held} s: ended: {run.state()}")
                        break
                if not faults:
                    status, _, error = run.stop(FIRST_FRAME_TIMEOUT)
                    if (status, error) != (0, b""):
                        faults.append(f"the quiet stop gave {status}: {error.decode()!r}")
        finally:
            player.stop()
    kind = arguments.server + (" (native sink)" if arguments.native else "")
    conclude(f"{kind}: held up for {', '.join(f'{held:g}' for held in arguments.hold_ups)} s, "
             f"{len(arrivals.frames)} frames, {len(faults)} faults", faults)


if __name__ == "__main__":
    main()
