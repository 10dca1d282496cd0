"""Open-file limits too low for libdispatch and the sound library: every run either captures, or
reports "capture_failed" alone on standard error with status 1; none dies by a signal. The limits
are set on the soft and hard limit together, and on the soft one alone under a higher hard one
(which start-up raises it towards, so capture runs).

Usage: test_limits.py <path to quillcast-capture> [--server pulseaudio|pipewire]
"""

import json
import resource

from captureprocess import Capture
from soundserver import Sink, conclude, make_server, script_arguments

LIMITS = range(4, 21)
# An idle null sink can take about two seconds to hand a new recorder its first block; a loaded
# machine more. Safety nets, not measurements.
FIRST_FRAME_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0


def one_run(server, product, soft, hard):
    """"ran" or "reported" when the run behaved, else what went wrong."""
    with Capture(product, server.env(),
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))) as run:
        run.wait_for_frames(1, FIRST_FRAME_TIMEOUT)
        framed = bool(run.frames)
        status, _, error = run.stop(EXIT_TIMEOUT)
    if status is None:
        return f"still running {EXIT_TIMEOUT} s after its input ended"
    if framed and (status, error) == (0, b""):
        return "ran"
    if not framed and status == 1 and error.count(b"\n") == 1 and error.endswith(b"\n") and \
            json.loads(error) == {"type": "error", "code": "capture_failed"}:
        return "reported"
    return f"{'a frame, then ' if framed else ''}status {status}, standard error {error!r}"


def main():
    arguments, _ = script_arguments()
    high = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 4096)
    with make_server(arguments.server, [Sink("main")]) as server:
        both = {limit: one_run(server, arguments.product, limit, limit) for limit in LIMITS}
        soft_only = {}
        if high > max(LIMITS):
            soft_only = {limit: one_run(server, arguments.product, limit, high) for limit in LIMITS}
    faults = [f"limit {limit}: {outcome}" for limit, outcome in both.items() if outcome not in ("ran", "reported")]
    faults += [f"soft limit {limit} (hard {high}): {outcome}"
               for limit, outcome in soft_only.items() if outcome != "ran"]
    outcomes = list(both.values())
    # The lowest limits are refused; from some limit on, within the range, it runs.
    if not faults and (outcomes[0] != "reported" or outcomes[-1] != "ran"
                       or "reported" in outcomes[outcomes.index("ran"):]):
        faults.append(f"limits {LIMITS.start} to {LIMITS.stop - 1}: {outcomes}")
    ran = [limit for limit, outcome in both.items() if outcome == "ran"]
    conclude(f"{arguments.server}: soft and hard limit together: runs from {min(ran) if ran else 'none'}, reports "
             f"below; soft limit alone under {high}: {sum(outcome == 'ran' for outcome in soft_only.values())} of "
             f"{len(soft_only)} ran; {len(faults)} faults", faults)


if __name__ == "__main__":
    main()
