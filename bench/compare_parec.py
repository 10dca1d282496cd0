#!/usr/bin/env python3
"""Captures one sink with quillcast-capture and with parec, in alternating runs, and compares them.

Usage: compare_parec.py <path to quillcast-capture> [--rounds N] [--seconds S] [--channels 2|6]
                        [--latency-msec MS] [--server pulseaudio|pipewire|both] [--applications N[,N...]]
                        [--sinks KIND[,KIND...]]

A private sound server with one null sink at 48 kHz (stereo, or 5.1 with --channels 6) is
started for the comparison, one per kind of sink (--sinks, all three by default): "pulseaudio",
"pipewire-pulse" (a PipeWire sink made through the pulse protocol, whose monitor is after its
volume: the helper records each application's stream) and "pipewire-native" (made by PipeWire
itself, as a session manager makes a sound card's: the helper records the monitor alone).
--server keeps the kinds of one server. A player streams silence
into the sink, with a click in every channel about every 0.4 s. Each recorder captures the sink
for the given time; for each run the script reports its CPU time (every thread, up to the stop), its
CPU time per second once started (after the first two seconds), its wake-ups per second over the
same window (voluntary and involuntary context switches of all its threads, from /proc), its peak
resident memory, the sink's configured latency while it records (`pactl list sinks`), and the
delay from writing a click to the player to the click's arrival on the recorder's standard output
(the player's own buffering is in that figure, the same for every recorder). parec runs at
--latency-msec (default 40, the helper's fragment) twice: recording the sink's own channels as
quillcast-capture does ("parec"), and recording mono, which the server mixes ("parec mono"). The
player asks for a low latency of its own, which the sink then keeps whatever a recorder asks; so
first, with no player, each recorder runs alone for a few seconds and the latency it alone sets
the sink to is shown, beside the idle sink's. A table per server closes the run: medians over
the rounds, the click delay over every click of every round. With --applications N, N - 1 more
applications play a quiet steady tone into the sink beside the clicking one (the helper records
each application's stream; parec records the sink's mix either way); a list of counts runs each.

The sound server's own CPU over the same steady window is measured too (the run time of every
thread of pulseaudio, or of pipewire, wireplumber and pipewire-pulse), as are its wake-ups: a
per-application stream costs the server as well as the helper. The closing table puts each
recorder's whole cost (recorder + server) beside parec's, with the ratio.
"""

import argparse
import fcntl
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from captureprocess import Capture  # noqa: E402
from framestream import samples_of  # noqa: E402
from soundserver import SERVERS, SURROUND_51, Sink, TonePlayer, make_server  # noqa: E402

RATE = 48000
BLOCK = RATE // 100  # 10 ms
# Clicks come about this often; a loud read this long after the last loud one is a new click.
CLICK_EVERY = 0.4
CLICK_APART = 0.15
CLICK_SAMPLES = 48
THRESHOLD = 0.3
STEADY_AFTER = 2.0


class Player:
    """Streams silence with periodic clicks into a sink at the real-time pace; notes when each click
    was handed over."""

    def __init__(self, server, sink):
        self.channels = sink.channels
        command = ["pacat", "--playback", "-d", sink.name, "--format=float32le", f"--rate={RATE}",
                   f"--channels={sink.channels}", "--raw", "--latency-msec=50"]
        if sink.channel_map:
            command.append(f"--channel-map={sink.channel_map}")
        self.process = subprocess.Popen(command, env=server.env(), stdin=subprocess.PIPE)
        # A full default pipe would hold a third of a second of audio ahead of the player; keep
        # the backlog to one page.
        fcntl.fcntl(self.process.stdin.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        self.clicks = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()

    def _play(self):
        n = self.channels
        silence = struct.pack(f"<{BLOCK * n}f", *([0.0] * (BLOCK * n)))
        # Nothing is written before the player is connected, so no startup backlog stays queued.
        time.sleep(1)
        start = time.monotonic()
        next_click = start + CLICK_EVERY
        block = 0
        while not self.stopping.is_set():
            due = start + block * BLOCK / RATE
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            # Clicks fall at random places, so they meet the recorders' fragments at every phase.
            offset = random.randrange(BLOCK - CLICK_SAMPLES) if time.monotonic() >= next_click else None
            if offset is None:
                data = silence
            else:
                data = struct.pack(f"<{BLOCK * n}f", *([0.0] * (offset * n) + [0.9] * (CLICK_SAMPLES * n) +
                                                       [0.0] * ((BLOCK - CLICK_SAMPLES - offset) * n)))
            try:
                self.process.stdin.write(data)
                self.process.stdin.flush()
            except BrokenPipeError:
                return
            if offset is not None:
                self.clicks.append(time.monotonic() + offset / RATE)
                next_click += CLICK_EVERY * random.uniform(0.8, 1.2)
            block += 1

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()


def cpu_ns(pid):
    """CPU time of every thread of a process so far, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def switches(pid):
    """Context switches (voluntary and involuntary) of every thread of a process so far: each is a
    time the thread stopped running, so over a window they count its wake-ups."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def peak_rss_kib(pid):
    # Read from the process itself: a child's rusage can carry its parent's size from before exec.
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def read_samples(stream, on_samples):
    """Reads parec's raw output; calls on_samples(samples) as each read arrives."""
    buffered = b""
    while True:
        data = os.read(stream.fileno(), 65536)
        if not data:
            return
        buffered += data
        used = len(buffered) - len(buffered) % 4
        samples = samples_of(buffered[:used])
        buffered = buffered[used:]
        if samples:
            on_samples(samples)


def server_pids(server):
    """The processes that serve audio: pulseaudio, or pipewire, wireplumber and pipewire-pulse (not
    their session bus)."""
    daemons = getattr(server, "daemons", None) or [server.process]
    return [d.pid for d in daemons if os.path.basename(d.args[0]) != "dbus-daemon"]


def configured_latency_ms(server, sink):
    """The sink's configured latency."""
    return server.sink(sink)["latency"]["configured"] / 1000


def run(name, command, framed, server, player, seconds):
    arrivals = []
    state = {"loud": 0.0}

    # Whole reads at once (max and min run in C): a loop over samples in Python would hold the
    # interpreter long enough to hold up the player's thread, more for recorders of more channels.
    def on_samples(samples):
        now = time.monotonic()
        if max(samples) > THRESHOLD or min(samples) < -THRESHOLD:
            if now - state["loud"] > CLICK_APART:
                arrivals.append(now)
            state["loud"] = now

    started = time.monotonic()
    if framed:
        recorder = Capture(command, env=server.env(), on_frame=lambda frame: on_samples(frame[2]))
        pid = recorder.pid
    else:
        recorder = subprocess.Popen(command, env=server.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        pid = recorder.pid
        reader = threading.Thread(target=read_samples, args=(recorder.stdout, on_samples), daemon=True)
        reader.start()
    # Start-up (loading, connecting) is left out of the steady figure.
    time.sleep(STEADY_AFTER)
    servers = server_pids(server)
    steady_from = cpu_ns(pid)
    switches_from = switches(pid)
    server_from = sum(cpu_ns(p) for p in servers)
    server_switches_from = sum(switches(p) for p in servers)
    time.sleep((seconds - STEADY_AFTER) / 2)
    # pactl wakes the server too: asked in the same place of every run, alike for every recorder.
    configured = configured_latency_ms(server, "bench")
    time.sleep((seconds - STEADY_AFTER) / 2)
    total_cpu = cpu_ns(pid)
    window = seconds - STEADY_AFTER
    server_cpu = (sum(cpu_ns(p) for p in servers) - server_from) / 1e6 / window
    server_wakeups = (sum(switches(p) for p in servers) - server_switches_from) / window
    steady_cpu = (total_cpu - steady_from) / 1e6 / window
    wakeups = (switches(pid) - switches_from) / window
    peak = peak_rss_kib(pid)
    if framed:
        recorder.stop(5)
    else:
        recorder.send_signal(signal.SIGTERM)
        recorder.wait(5)
        reader.join(5)
        recorder.stdin.close()
        recorder.stdout.close()
    # Each click is paired with the first arrival after it, within half a period.
    delays = []
    for clicked in [c for c in player.clicks if started < c]:
        after = [a - clicked for a in arrivals if 0 <= a - clicked < CLICK_EVERY / 2]
        if after:
            delays.append(after[0] * 1000)
    return {"name": name, "cpu": total_cpu / 1e9, "steady": steady_cpu, "wakeups": wakeups, "rss": peak,
            "delays": delays, "configured": configured, "server": server_cpu, "server_wakeups": server_wakeups}


def summary(name, results):
    """One row of the closing table: medians over the rounds (delay: over every click of every round)."""
    delays = [d for r in results for d in r["delays"]]
    delay = f"{statistics.median(delays):6.1f} | {max(delays):6.1f}" if delays else "     - |      -"
    configured = "/".join(f"{c:g}" for c in sorted({r["configured"] for r in results}))
    return (f"| {name:18} | {delay} | {len(delays):6} | "
            f"{statistics.median(r['steady'] for r in results):6.2f} | "
            f"{statistics.median(r['server'] for r in results):6.2f} | "
            f"{statistics.median(r['wakeups'] for r in results):6.1f} | "
            f"{statistics.median(r['server_wakeups'] for r in results):6.1f} | "
            f"{statistics.median(r['cpu'] for r in results) * 1000:7.1f} | "
            f"{max(r['rss'] for r in results) / 1024:5.1f} | {configured} |")


# Each kind of sink: its server, and whether PipeWire makes it natively.
SINK_KINDS = {"pulseaudio": ("pulseaudio", False), "pipewire-native": ("pipewire", True),
              "pipewire-pulse": ("pipewire", False)}


def whole(results):
    """A recorder's steady CPU plus the server's meanwhile: the sum of their medians over the rounds."""
    return statistics.median(r["steady"] for r in results) + statistics.median(r["server"] for r in results)


def compare(kind, applications, arguments):
    """Alternating rounds of every recorder against a private server with a sink of the given kind;
    the closing table's lines, and the line of the side-by-side table."""
    server_kind, native = SINK_KINDS[kind]
    sink = Sink("bench", RATE, arguments.channels, SURROUND_51 if arguments.channels == 6 else None, native=native)
    parec = ["parec", "-d", "bench.monitor", "--format=float32le", f"--rate={RATE}",
             f"--latency-msec={arguments.latency_msec}", "--raw"]
    own_channels = [f"--channels={sink.channels}"] + ([f"--channel-map={sink.channel_map}"] if sink.channel_map else [])
    recorders = [
        ("quillcast-capture", [os.path.abspath(arguments.product)], True),
        ("parec", parec + own_channels, False),
        ("parec mono", parec + ["--channels=1"], False),
    ]
    results = {name: [] for name, _, _ in recorders}
    title = (f"{kind}, {sink.channels}-channel sink at {RATE} Hz, parec at {arguments.latency_msec} ms, "
             f"{applications} application{'s' if applications > 1 else ''} playing")
    with make_server(server_kind, [sink]) as server:
        print(title, flush=True)
        print(f"sink configured latency: idle {configured_latency_ms(server, 'bench'):g} ms", end="", flush=True)
        for name, command, _ in recorders:
            process = subprocess.Popen(command, env=server.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(3)
            print(f", {name} alone {configured_latency_ms(server, 'bench'):g} ms", end="", flush=True)
            process.terminate()
            process.wait()
            process.stdin.close()
        player = Player(server, sink)
        # Quiet: well below the click threshold even summed (in phase, sixteen at 0.04 would pass it).
        level = min(0.04, 0.2 / max(applications - 1, 1))
        others = [TonePlayer(server, 300 + 100 * n, level, RATE, sink.channels, sink.name, latency_msec=50)
                  for n in range(applications - 1)]
        try:
            time.sleep(2)
            print(f", the player alone {configured_latency_ms(server, 'bench'):g} ms", flush=True)
            for round_number in range(arguments.rounds):
                for name, command, framed in recorders:
                    result = run(name, command, framed, server, player, arguments.seconds)
                    results[name].append(result)
                    delays = result["delays"]
                    print(f"round {round_number + 1} {name:18} CPU {result['cpu'] * 1000:6.1f} ms  "
                          f"steady {result['steady']:5.2f} ms/s  server {result['server']:5.2f} ms/s  "
                          f"wake-ups {result['wakeups']:5.1f}/s  "
                          f"peak RSS {result['rss'] / 1024:5.1f} MiB  "
                          f"delay median {statistics.median(delays) if delays else float('nan'):6.1f} ms  "
                          f"sink configured {result['configured']:g} ms",
                          flush=True)
        finally:
            player.stop()
            for other in others:
                other.stop()
    return [f"{title}: medians of {arguments.rounds} rounds (delay: of every click; peak RSS: the largest)",
            "| recorder           | delay median ms | max ms | clicks | steady CPU ms/s | server CPU ms/s "
            "| wake-ups/s | server wake-ups/s | CPU ms/run | peak RSS MiB | sink configured ms |",
            "|---|---|---|---|---|---|---|---|---|---|---|"] + [summary(name, results[name]) for name, _, _ in recorders], \
        side_by_side(kind, applications, results["quillcast-capture"], results["parec"])


def side_by_side(kind, applications, helper, parec):
    """The helper against parec on its sink's own channels: each with the server's CPU in the same
    round (medians over the rounds), and the recorders' own wake-ups."""
    helper_whole, parec_whole = whole(helper), whole(parec)
    helper_wakeups = statistics.median(r["wakeups"] for r in helper)
    parec_wakeups = statistics.median(r["wakeups"] for r in parec)
    return (f"| {kind:15} | {applications:4} | "
            f"{statistics.median(r['steady'] for r in helper):6.2f} + {statistics.median(r['server'] for r in helper):6.2f}"
            f" = {helper_whole:6.2f} | "
            f"{statistics.median(r['steady'] for r in parec):6.2f} + {statistics.median(r['server'] for r in parec):6.2f}"
            f" = {parec_whole:6.2f} | {helper_whole / parec_whole:6.2f} | "
            f"{helper_wakeups:6.1f} | {parec_wakeups:6.1f} | {helper_wakeups / parec_wakeups:5.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("product")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--channels", type=int, choices=(2, 6), default=2)
    parser.add_argument("--latency-msec", type=int, default=40, help="parec's latency (the helper's fragment: 40)")
    parser.add_argument("--server", choices=SERVERS + ("both",), default="both")
    parser.add_argument("--applications", type=counts, default=[1],
                        help="applications playing into the sink (1..), or a list of counts: 1,5,16")
    parser.add_argument("--sinks", type=kinds, default=list(SINK_KINDS),
                        help=f"kinds of sink, of {', '.join(SINK_KINDS)} (default: all)")
    arguments = parser.parse_args()

    chosen = [k for k in arguments.sinks if arguments.server in ("both", SINK_KINDS[k][0])]
    tables, lines = [], []
    for kind in chosen:
        for applications in arguments.applications:
            table, line = compare(kind, applications, arguments)
            tables.append(table)
            lines.append(line)
    for table in tables:
        print()
        print("\n".join(table))
    print()
    print(f"Steady CPU, recorder + server (ms per second, medians of {arguments.rounds} rounds), and the "
          "recorder's wake-ups per second; parec on the sink's own channels")
    print("| sink            | apps | helper + server          | parec + server           | ratio | helper wake-ups/s "
          "| parec wake-ups/s | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(lines))


def counts(text):
    values = [int(v) for v in text.split(",")]
    if any(v < 1 for v in values):
        raise argparse.ArgumentTypeError("counts from 1")
    return values


def kinds(text):
    values = text.split(",")
    for value in values:
        if value not in SINK_KINDS:
            raise argparse.ArgumentTypeError(f"unknown kind of sink {value!r}")
    return values


if __name__ == "__main__":
    main()
