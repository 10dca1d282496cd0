"""The helper itself stopped for a few seconds (SIGSTOP: a debugger, a machine under heavy load)
and continued, at random phases of its watch: the time it did not run is not the server's
silence, so it never reports a change; it keeps capturing, its stream whole.

What it catches: a watch that counts the time the helper was stopped as the server's silence. With
both guards taken out (a late tick judging nothing, and the second look before a stall is called) the
first or second stop ended the helper with "device_changed", in each of 4 runs on the two servers;
with the late tick's rule alone taken out, the second look kept 12 of 12 stops per server running.
So the default 8 stops per server catch the first, and the full 50 (scripts/test.sh --long) look
for rarer phases.

Usage: test_stopped_helper.py <path to quillcast-capture> [--stops N] [--server pulseaudio|pipewire]
"""

import signal
import time

from captureprocess import Capture
from soundserver import Sink, conclude, make_server, script_arguments

STOPPED = 3.0
# After it continues: longer than the watch needs to judge twice (a tick is 250 ms).
AFTER = 1.0
FIRST_FRAME_TIMEOUT = 20.0


def main():
    arguments, chooser = script_arguments(stops=8)

    with make_server(arguments.server, [Sink("main")]) as server, Capture(arguments.product, server.env()) as run:
        faults = []
        run.wait_for_frames(1, FIRST_FRAME_TIMEOUT)
        if not run.frames:
            faults.append("no frame arrived")
        for stop in range(arguments.stops if not faults else 0):
            time.sleep(chooser.uniform(0.0, 0.5))
            run.signal(signal.SIGSTOP)
            time.sleep(STOPPED)
            run.signal(signal.SIGCONT)
            time.sleep(AFTER)
            if run.proc.poll() is not None:
                status, _, error = run.wait(FIRST_FRAME_TIMEOUT)
                faults.append(f"stop {stop}: ended with status {status}: {error.decode()!r}")
                break
        count = len(run.frames)
        if not faults:
            status, _, error = run.stop(FIRST_FRAME_TIMEOUT)
            if (status, error) != (0, b""):
                faults.append(f"the quiet stop gave {status}: {error.decode()!r}")
    conclude(f"{arguments.server}: {arguments.stops} stops of {STOPPED} s (seed {arguments.seed}), {count} frames, "
             f"{len(faults)} faults", faults)


if __name__ == "__main__":
    main()
