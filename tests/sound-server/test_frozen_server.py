"""The sound server frozen (SIGSTOP) while the helper records and an application plays, once start
has returned, at random phases of the helper's timers. Stopped during the freeze (SIGTERM, SIGINT
or end of input, at moments spread over its first 5 s), the helper ends within a second: status
0, or the report where the report came first. Left alone, it reports "device_changed" within 5 s.
On PipeWire the freeze takes in turn its pulse server, PipeWire itself, and both. After each run
nothing of the helper's is left on the server.

What it catches: a read or a listener's call on the main queue that waits on the server. With the
reads going to the server (the build before the server state was kept), 3 of 20 runs left alone
reported only 8.2 s into the freeze, the delivery watch's read having waited out the 5 s control
timeout, and a stop in that wait waited as long: the default 4 runs left alone per server catch it
about half the time on each, the full counts (scripts/test.sh --long) all but always.

Usage: test_frozen_server.py <path to quillcast-capture> [--stops N] [--alone N] [--server pulseaudio|pipewire]
"""

import json
import signal
import statistics
import time

from captureprocess import Capture
from soundserver import Sink, TonePlayer, conclude, make_server, script_arguments

# The stops are spread over this stretch of the freeze, past the moment the report is due (about
# 3.2 to 4 s in).
FREEZE_FROM, FREEZE_TO = 0.0, 5.0
STOP_BUDGET = 1.0
REPORT_BUDGET = 5.0
FIRST_FRAME_TIMEOUT = 20.0
# A run still going this long after it was stopped, or after the freeze when left alone, is killed.
PATIENCE = 15.0
# How long the server takes to forget a client that has gone, once it runs again.
FORGET_TIMEOUT = 10.0
FROZEN = {"pulseaudio": [("pulseaudio",)],
          "pipewire": [("pipewire-pulse",), ("pipewire",), ("pipewire-pulse", "pipewire")]}
STOPS = [("SIGTERM", lambda run: run.signal(signal.SIGTERM)), ("SIGINT", lambda run: run.signal(signal.SIGINT)),
         ("end of input", lambda run: run.close_stdin())]


def reported_change(err):
    try:
        return json.loads(err) == {"type": "error", "code": "device_changed"}
    except ValueError:
        return False


def main():
    arguments, chooser = script_arguments(stops=6, alone=4)
    faults = []
    stop_times, report_times = [], []
    quiet_stops = 0
    with make_server(arguments.server, [Sink("main")]) as server:
        player = TonePlayer(server, 440, 0.3)
        daemons = server.daemons_named()
        # Stops first, at moments spread evenly over the span; then the runs left alone.
        plan = [("stop", FREEZE_FROM + (n + chooser.random()) / arguments.stops * (FREEZE_TO - FREEZE_FROM))
                for n in range(arguments.stops)]
        plan += [("alone", None)] * arguments.alone
        for number, (kind, moment) in enumerate(plan):
            frozen = FROZEN[arguments.server][number % len(FROZEN[arguments.server])]
            stop_name, stop = STOPS[number % len(STOPS)]
            what = f"run {number} ({'+'.join(frozen)} frozen, " + (
                f"{stop_name} {moment:.2f} s in)" if kind == "stop" else "left alone)")
            with Capture(arguments.product, server.env()) as run:
                if not run.wait_for_frames(1, FIRST_FRAME_TIMEOUT):
                    faults.append(f"{what}: no frame came: {run.state()}")
                    break
                # Start has returned by the time its first frames are out; then any phase of its timers.
                time.sleep(0.2 + chooser.uniform(0.0, 1.0))
                for name in frozen:
                    daemons[name].send_signal(signal.SIGSTOP)
                frozen_at = time.monotonic()
                try:
                    if kind == "stop":
                        time.sleep(max(0.0, frozen_at + moment - time.monotonic()))
                        stopped_at = time.monotonic()
                        stop(run)
                        status, _, err = run.wait(PATIENCE)
                        took = time.monotonic() - stopped_at
                        stop_times.append(took)
                        quiet = (status, err) == (0, b"")
                        quiet_stops += quiet
                        if not (quiet or (status == 1 and reported_change(err))) or took > STOP_BUDGET:
                            faults.append(f"{what}: ended after {took:.2f} s with status {status}, {err!r}")
                    else:
                        status, _, err = run.wait(PATIENCE)
                        took = time.monotonic() - frozen_at
                        report_times.append(took)
                        if status != 1 or not reported_change(err) or took > REPORT_BUDGET:
                            faults.append(f"{what}: ended {took:.2f} s into the freeze with status {status}, {err!r}")
                finally:
                    for name in reversed(frozen):
                        daemons[name].send_signal(signal.SIGCONT)
            deadline = time.monotonic() + FORGET_TIMEOUT
            client = f'application.process.id = "{run.pid}"'
            while server.source_outputs(run.pid) or client in server.pactl("list", "clients").stdout:
                if time.monotonic() > deadline:
                    faults.append(f"{what}: the server still has the helper's streams or clients")
                    break
                time.sleep(0.1)
        player.stop()

    def spread(times):
        return f"median {statistics.median(times):.3f} s, max {max(times):.3f} s" if times else "none"
    conclude(f"{arguments.server}: {arguments.stops} stops during a freeze, {quiet_stops} quiet ({spread(stop_times)} "
             f"to exit), "
             f"{arguments.alone} runs left alone ({spread(report_times)} to the report), seed {arguments.seed}, "
             f"{len(faults)} faults", faults)


if __name__ == "__main__":
    main()
