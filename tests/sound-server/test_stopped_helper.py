"""The helper itself stopped for a few seconds (SIGSTOP: a debugger, a machine under heavy load)
and continued, at random phases of its watch: the time it did not run is not the server's
silence, so it never reports a change; it keeps capturing, its stream whole.

Usage: test_stopped_helper.py <path to quillcast-capture> [--stops N] [--server pulseaudio|pipewire]
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from framestream import read_frame  # noqa: E402
from soundserver import SERVERS, Sink, make_server  # noqa: E402

STOPPED = 3.0
# After it continues: longer than the watch needs to judge twice (a tick is 250 ms).
AFTER = 1.0
FIRST_FRAME_TIMEOUT = 20.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--stops", type=int, default=50)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    arguments = parser.parse_args()
    seed = arguments.seed if arguments.seed is not None else random.randrange(1 << 30)
    chooser = random.Random(seed)

    with make_server(arguments.server, [Sink("main")]) as server:
        process = subprocess.Popen([arguments.product], env=server.env(), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        frames = []
        arrived = threading.Condition()

        def read():
            while (frame := read_frame(process.stdout)) is not None:
                with arrived:
                    frames.append(frame)
                    arrived.notify_all()
            with arrived:
                arrived.notify_all()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        faults = []
        try:
            with arrived:
                arrived.wait_for(lambda: frames or process.poll() is not None, FIRST_FRAME_TIMEOUT)
            if not frames:
                faults.append("no frame arrived")
            for stop in range(arguments.stops if not faults else 0):
                time.sleep(chooser.uniform(0.0, 0.5))
                process.send_signal(signal.SIGSTOP)
                time.sleep(STOPPED)
                process.send_signal(signal.SIGCONT)
                time.sleep(AFTER)
                if process.poll() is not None:
                    faults.append(f"stop {stop}: ended with status {process.returncode}: "
                                  f"{process.stderr.read().decode()!r}")
                    break
            with arrived:
                count = len(frames)
            if not faults:
                process.stdin.close()
                status = process.wait(FIRST_FRAME_TIMEOUT)
                error = process.stderr.read().decode()
                if (status, error) != (0, ""):
                    faults.append(f"the quiet stop gave {status}: {error!r}")
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
            reader.join(FIRST_FRAME_TIMEOUT)
    print(f"{arguments.server}: {arguments.stops} stops of {STOPPED} s (seed {seed}), {count} frames, "
          f"{len(faults)} faults")
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
