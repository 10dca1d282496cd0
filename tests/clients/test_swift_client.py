#!/usr/bin/env python3
"""The Swift client's own tests (clients/swift, `swift test`), over the test build of the capture
and, where the real one is given, against it on two private PulseAudio servers: one where a tone
plays, one where nothing does.

    test_swift_client.py --package DIR --scratch DIR --fake EXE [--capture EXE] [--swift EXE] [--jobs N]

The package builds, warnings as errors, into --scratch, a folder of the CMake build tree, so that a
second run builds only what changed; and once more in Swift 6's language mode, into --scratch-swift6. Without a Swift toolchain the run is skipped (status 77, with the reason); without
--capture or PulseAudio, the live tests skip themselves.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

from soundserver import PulseServer, Sink, TonePlayer

SKIP = 77
AMPLITUDE = 0.5


def find_swift(named):
    for candidate in [named, shutil.which("swift"), "/opt/swift/usr/bin/swift"]:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def main():
    parser = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[-6].strip())
    parser.add_argument("--package", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--capture")
    parser.add_argument("--swift")
    parser.add_argument("--jobs", default="4")
    options = parser.parse_args()
    # The tests run in the package's folder; the paths they are handed must hold there.
    for name in ("package", "scratch", "fake", "capture"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    swift = find_swift(options.swift)
    if not swift:
        print("skipped: no Swift toolchain (swift on PATH or /opt/swift/usr/bin/swift)")
        return SKIP
    common = ["--package-path", options.package, "--scratch-path", options.scratch, "-j", options.jobs]
    # Without a warning, in the package's own language mode and in Swift 6's (strict concurrency).
    strict = ["-Xswiftc", "-warnings-as-errors"]
    swift6 = ["--package-path", options.package, "--scratch-path", options.scratch + "-swift6", "-j", options.jobs,
              "-Xswiftc", "-swift-version", "-Xswiftc", "6"]
    for name, arguments in (("swift build", common), ("swift build, Swift 6 mode", swift6)):
        started = time.monotonic()
        build = subprocess.run([swift, "build", "--build-tests"] + arguments + strict, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        print(f"{name}: {time.monotonic() - started:.1f} s")
        if build.returncode != 0:
            print(build.stdout)
            return 1
    env = dict(os.environ, QC_CAPTURE_TEST=options.fake)
    servers, player = [], None
    try:
        if options.capture and shutil.which("pulseaudio"):
            tone, quiet = PulseServer([Sink("tone")]), PulseServer([Sink("quiet")])
            servers = [tone, quiet]
            for server in servers:
                server.start()
            player = TonePlayer(tone, 440, AMPLITUDE)
            player.sink_input()
            env.update(QC_CAPTURE=options.capture, QC_LIVE_AMPLITUDE=str(AMPLITUDE),
                       PULSE_SERVER=f"unix:{tone.socket}", QC_QUIET_PULSE_SERVER=f"unix:{quiet.socket}",
                       PULSE_CLIENTCONFIG=os.path.join(tone.folder, ".config", "pulse", "client.conf"))
        else:
            print("the live tests skip: no --capture, or no pulseaudio")
        return subprocess.run([swift, "test", "--skip-build"] + common + strict, env=env).returncode
    finally:
        if player:
            player.stop()
        for server in servers:
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
