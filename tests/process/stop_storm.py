#!/usr/bin/env python3
"""Stop storm: many runs, each sent SIGTERM or SIGINT at a random moment of its first half
second (counted from the moment a signal can no longer take its default action, and drawn more
densely near that moment, where start-up is), a few runs at a time. Every run must end with status 0 and nothing on standard error.

What it catches: a signal that reaches the main thread before libdispatch has armed its signal
source takes its default action. With the wait for the armed sources taken out, 14 of 1500 runs
died by the signal sent (about 1 in 110): the 300 runs of every build catch it in about 94 of 100
test runs each; the 1500 under the `stress` label (scripts/test.sh --long) all but always.

Usage: stop_storm.py CAPTURE_TEST_EXECUTABLE [--runs N] [--parallel N] [--seed N]
"""
import argparse
import concurrent.futures
import os
import random
import signal
import sys
import time

from captureprocess import Capture, fake_environment
from framestream import decode_frames

PATIENCE = 30


def one_run(executable, number, delay, signal_number):
    run = Capture(executable, fake_environment())
    if not run.wait_until_signals_are_safe(PATIENCE):
        status, _, err = run.wait(0)
        return f"run {number}: never became ready (status {status}, stderr {err!r})"
    time.sleep(delay)
    run.signal(signal_number)
    status, out, err = run.wait(PATIENCE)
    if status != 0 or err:
        return (f"run {number}: {signal.Signals(signal_number).name} after {delay * 1000:.0f} ms: "
                f"status {status}, stderr {err!r}")
    try:
        decode_frames(out, cut_tail_allowed=True)
    except AssertionError as error:
        return f"run {number}: bad output: {error}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    chooser = random.Random(seed)
    plan = [(n, 0.5 * chooser.random() ** 3, chooser.choice([signal.SIGTERM, signal.SIGINT])) for n in range(args.runs)]
    executable = os.path.abspath(args.executable)
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        failures = [f for f in pool.map(lambda p: one_run(executable, *p), plan) if f]
    print(f"{args.runs} runs, seed {seed}: {len(failures)} failed")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
