"""The default sink switched at a random moment after launch: in the first milliseconds, while capture
starts, in its first second, or during steady capture. Each run must either report "device_changed" or be
recording the default in force once the switching is over (it started after the switch, or the default
came back to the sink it records); never go on recording another sink without a word.

Nothing queries the server between the switch and the verdict: a client arriving is itself something
the helper may react to, and a poll would hide a switch the helper had missed.

What it catches: a switch in the first milliseconds, between the helper's first read of the default
and its watch being in place, going unreported. With the read after the watch and the looks at the
default both taken out, 4 of 150 runs on PulseAudio and 1 of 150 on PipeWire recorded the old sink
without a word (all switched within the first 30 ms): at the default 100 runs per server, both
servers together catch it in about 97 of 100 test runs. The looks alone taken out showed no fault in
100 runs per server: the switch PipeWire hides from connections while a client arrives is rarer than
that here, and is left to the full 300 runs per server (scripts/test.sh --long).

Usage: test_switch_race.py <path to quillcast-capture> [--runs N] [--seed N] [--server pulseaudio|pipewire]
"""

import json
import subprocess
import time

from captureprocess import Capture
from soundserver import Sink, conclude, make_server, script_arguments

# How long a switch may take to be reported; a safety net for a loaded machine, not a measurement.
SETTLE = 2.0


def source_index(server, name):
    for source in server.query("list", "sources"):
        if source["name"] == name:
            return source["index"]
    raise LookupError(name)


def recorded_source(server, pid):
    """The source the process records from, or None while it has no record stream."""
    for output in server.query("list", "source-outputs"):
        if output.get("properties", {}).get("application.process.id") == str(pid):
            return output["source"]
    return None


def plan(chooser):
    """When to switch, in seconds after launch, and to which sink: mostly one switch away from the
    default; now and then away and straight back."""
    where = chooser.random()
    if where < 0.1:
        moment = chooser.uniform(0.0, 0.030)
    elif where < 0.3:
        # About when a running stream has settled: the riskiest moment on PipeWire, which can hide a
        # switch from every connection when a client arrives with it.
        moment = chooser.uniform(0.240, 0.320)
    elif where < 0.85:
        moment = chooser.uniform(0.030, 1.0)
    else:
        moment = chooser.uniform(1.0, 2.0)
    switches = [(moment, "second")]
    if chooser.random() < 0.1:
        switches.append((moment + chooser.uniform(0.0, 0.100), "first"))
    return switches


def one_run(server, product, switches, monitors):
    """What the run did: "reported" or "recorded the default" when it behaved, else the fault."""
    server.pactl("set-default-sink", "first")
    with Capture(product, env=server.env(), stdout=subprocess.DEVNULL) as run:
        launched = time.monotonic()
        for moment, sink in switches:
            time.sleep(max(0.0, launched + moment - time.monotonic()))
            server.pactl("set-default-sink", sink)
        final = switches[-1][1]
        try:
            run.proc.wait(SETTLE)
        except subprocess.TimeoutExpired:
            pass
        if run.proc.poll() is not None:
            ended = run.wait(SETTLE)
            if ended.status == 1 and json.loads(ended.err).get("code") == "device_changed":
                return "reported"
            return f"ended with status {ended.status}: {ended.err!r}"
        source = recorded_source(server, run.pid)
        if source != monitors[final]:
            where = next((name for name, index in monitors.items() if index == source), f"source {source}")
            return f"still recording {where} {SETTLE} s after the default became {final}, with no report"
        ended = run.stop(SETTLE)
        return "recorded the default" if (ended.status, ended.err) == (0, b"") else f"quiet stop gave {ended}"


def main():
    arguments, chooser = script_arguments(runs=100)

    began = time.monotonic()
    with make_server(arguments.server, [Sink("first"), Sink("second")]) as server:
        monitors = {name: source_index(server, f"{name}.monitor") for name in ("first", "second")}
        faults = []
        outcomes = {"reported": 0, "recorded the default": 0}
        for run in range(arguments.runs):
            switches = plan(chooser)
            outcome = one_run(server, arguments.product, switches, monitors)
            if outcome in outcomes:
                outcomes[outcome] += 1
            else:
                moments = ", ".join(f"to {sink} at {moment * 1000:.1f} ms" for moment, sink in switches)
                faults.append(f"run {run}, switched {moments}: {outcome}")
    conclude(f"{arguments.server}, {arguments.runs} runs (seed {arguments.seed}) in {time.monotonic() - began:.0f} s: "
             f"{outcomes['reported']} reported the change, {outcomes['recorded the default']} recorded the "
             f"default, {len(faults)} faults", faults)


if __name__ == "__main__":
    main()
