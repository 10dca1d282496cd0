"""The default sink switched in the first milliseconds after launch, while capture is still starting:
each run must either report "device_changed" or record the new default, never go on recording the
old one without a word.

Usage: test_switch_race.py <path to quillcast-capture> [--runs N] [--server pulseaudio|pipewire]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from soundserver import SERVERS, Sink, make_server  # noqa: E402

# Safety nets for a loaded machine, not measurements.
SETTLE = 5.0


def source_index(server, name):
    for source in json.loads(server.pactl("-f", "json", "list", "sources").stdout):
        if source["name"] == name:
            return source["index"]
    raise LookupError(name)


def recorded_source(server, pid):
    """The source the process records from, or None while it has no record stream."""
    for output in json.loads(server.pactl("-f", "json", "list", "source-outputs").stdout):
        if output.get("properties", {}).get("application.process.id") == str(pid):
            return output["source"]
    return None


def one_run(server, product, delay, old_monitor, new_monitor):
    """What the run did: "reported" or "recorded the new default" when it behaved, else the fault."""
    server.pactl("set-default-sink", "first")
    process = subprocess.Popen([product], env=server.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        time.sleep(delay)
        server.pactl("set-default-sink", "second")
        deadline = time.monotonic() + SETTLE
        while time.monotonic() < deadline:
            if process.poll() is not None:
                error = process.stderr.read().decode()
                if process.returncode == 1 and json.loads(error).get("code") == "device_changed":
                    return "reported"
                return f"ended with status {process.returncode}: {error!r}"
            source = recorded_source(server, process.pid)
            if source == new_monitor:
                process.stdin.close()
                status = process.wait(SETTLE)
                error = process.stderr.read().decode()
                return "recorded the new default" if (status, error) == (0, "") else f"quiet stop gave {status}: {error!r}"
            time.sleep(0.02)
        source = recorded_source(server, process.pid)
        where = "the old sink" if source == old_monitor else f"source {source}"
        return f"still recording {where} {SETTLE} s after the switch, with no report"
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdin.close()
        process.stderr.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    arguments = parser.parse_args()
    seed = arguments.seed if arguments.seed is not None else random.randrange(1 << 30)
    chooser = random.Random(seed)

    with make_server(arguments.server, [Sink("first"), Sink("second")]) as server:
        old_monitor = source_index(server, "first.monitor")
        new_monitor = source_index(server, "second.monitor")
        faults = []
        outcomes = {"reported": 0, "recorded the new default": 0}
        for run in range(arguments.runs):
            delay = chooser.uniform(0.0, 0.030)
            outcome = one_run(server, arguments.product, delay, old_monitor, new_monitor)
            if outcome in outcomes:
                outcomes[outcome] += 1
            else:
                faults.append(f"run {run}, switch {delay * 1000:.1f} ms after launch: {outcome}")
    print(f"{arguments.server}, {arguments.runs} runs (seed {seed}): {outcomes['reported']} reported the change, "
          f"{outcomes['recorded the new default']} recorded the new default, {len(faults)} faults")
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
