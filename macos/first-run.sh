#!/usr/bin/env bash
# The first-run checklist of docs/macos.md in one command, for the steps that need no person: builds
# and tests, looks at what the executable carries, signs it ad hoc, and captures while files play,
# while idle, while stopped and after a minute's idle. Prints one line per step, the whole a text
# block to paste into an issue, with no user, computer or device names in it; then the steps that
# need a person, with what to note.
#
#   macos/first-run.sh [--long] [--build DIR] [--dry-run]
#   macos/first-run.sh --listen SECONDS
#
# Quit everything that plays sound first, and leave the Mac awake and alone while it runs (about 10
# minutes; --long adds a 10-minute idle step). The build goes to DIR (default build-first-run in the
# checkout). --dry-run is for trying the script off a Mac: it runs every step with its waits cut to
# a second or two and no check that this is macOS; every command is still the one named, taken from
# PATH and the build folder, so that a test can put stand-ins there.
#
# --listen builds only the probe (macos/first-run-probe.cpp) and listens for SECONDS for the output
# device's stream-list notices in every scope, printing each as it comes: for the steps of the
# checklist in which a person changes the device (headphones joining a call, a USB interface).
#
# Bash 3.2 (the one macOS ships): no associative arrays, no empty arrays expanded under set -u.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

usage() {
    echo "usage: $0 [--long] [--build DIR] [--dry-run] | --listen SECONDS" >&2
    exit 2
}

dry_run=false
long=false
listen=""
build="$root/build-first-run"
while [[ $# -gt 0 ]]; do
    case "$1" in
        --dry-run) dry_run=true ;;
        --long) long=true ;;
        --listen) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ ]] || usage; listen=$2; shift ;;
        --build) [[ $# -ge 2 ]] || usage; build=$2; shift ;;
        *) usage ;;
    esac
    shift
done
if ! "$dry_run" && [[ "$(uname -s)" != Darwin ]]; then
    echo "first-run.sh: this is for a Mac (macOS 14.2 or later); --dry-run tries it elsewhere with stand-ins" >&2
    exit 2
fi
for tool in python3 cmake; do
    if ! command -v "$tool" >/dev/null; then
        echo "first-run.sh: $tool is missing (python3 comes with the Xcode command-line tools; cmake and ninja e.g. from Homebrew)" >&2
        exit 1
    fi
done

# Seconds each step waits (cut short by --dry-run).
# settle: before a stop, for the last sound to come through.
if "$dry_run"; then
    settle=1 plays=2 idle=1 frozen=1 minute=2 silent=3 alerts=1 long_idle=2 retry=1
else
    settle=4 plays=10 idle=5 frozen=10 minute=60 silent=65 alerts=8 long_idle=600 retry=20
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillcast-first-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
capture="$build/quillcast-capture"
inspect="$build/quillcast-inspect"

# The probe of process properties and listener scopes, built with the command-line tools' compiler.
probe="$work/first-run-probe"
build_probe() {
    clang++ -std=c++17 -fblocks -O1 -o "$probe" "$here/first-run-probe.cpp" -framework CoreAudio >"$work/probe.log" 2>&1
}
if [[ -n "$listen" ]]; then
    build_probe || { cat "$work/probe.log" >&2; exit 1; }
    "$probe" listen "$listen"
    exit
fi

# One capture run, as a parent makes it: standard input held open, frames relayed to the inspector
# (noting when the first came), stopped by SIGTERM or by end of input at a set time, and timed.
# Prints a phrase for the report's line, then peak=, dropped=, frames=, report= lines.
cat >"$work/capture.py" <<'PYTHON'
import argparse, json, os, shlex, signal, subprocess, threading, time

parser = argparse.ArgumentParser()
parser.add_argument("capture")
parser.add_argument("inspect")
parser.add_argument("work")
parser.add_argument("--after", type=float, required=True, help="stop at this second")
parser.add_argument("--stop", choices=("term", "eof"), default="term")
parser.add_argument("--patience", type=float, default=30, help="seconds a stop may take before a kill")
parser.add_argument("--play", action="append", default=[], help="AT:COMMAND... run at AT s, until the end")
parser.add_argument("--freeze", help="AT:FOR  SIGSTOP at AT s, SIGCONT FOR s later")
options = parser.parse_args()

report = os.path.join(options.work, "report")
with open(report, "wb") as err:
    capture = subprocess.Popen([options.capture], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
started = time.monotonic()
inspect = subprocess.Popen([options.inspect, "--report", report], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
first = []


def relay():
    while True:
        chunk = os.read(capture.stdout.fileno(), 65536)
        if not chunk:
            break
        if not first:
            first.append(time.monotonic() - started)
        try:
            inspect.stdin.write(chunk)
            inspect.stdin.flush()
        except BrokenPipeError:
            break
    inspect.stdin.close()


relaying = threading.Thread(target=relay)
relaying.start()
events = []
for play in options.play:
    at, command = play.split(":", 1)
    events.append((float(at), "play", shlex.split(command)))
if options.freeze:
    at, length = (float(part) for part in options.freeze.split(":"))
    events += [(at, "freeze", None), (at + length, "thaw", None)]
events.append((options.after, "stop", None))
events.sort(key=lambda event: event[0])
players, ended_itself, took, status = [], None, None, None
for at, what, command in events:
    while capture.poll() is None and time.monotonic() - started < at:
        time.sleep(0.02)
    if capture.poll() is not None:
        ended_itself = time.monotonic() - started
        break
    if what == "play":
        players.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
    elif what == "freeze":
        capture.send_signal(signal.SIGSTOP)
    elif what == "thaw":
        capture.send_signal(signal.SIGCONT)
    else:
        asked = time.monotonic()
        if options.stop == "term":
            capture.send_signal(signal.SIGTERM)
        else:
            capture.stdin.close()
        try:
            capture.wait(options.patience)
            took = time.monotonic() - asked
        except subprocess.TimeoutExpired:
            capture.kill()
status = capture.wait()
for player in players:
    if player.poll() is None:
        player.terminate()
    player.wait()
relaying.join()
out, inspect_err = inspect.stdout.read(), inspect.stderr.read()  # its input closed by the relay
inspect.wait()
summary = {}
for line in out.decode(errors="replace").splitlines():
    key, _, value = line.partition(": ")
    summary[key] = value
with open(report, "rb") as file:
    lines = file.read().decode(errors="replace").splitlines()
code = "none"
if lines:
    try:
        code = json.loads(lines[0]).get("code", lines[0])
    except ValueError:
        code = lines[0]

phrase = [f"status {status}"]
if ended_itself is not None:
    phrase.append(f"ended by itself at {ended_itself:.1f} s")
elif took is None:
    phrase.append(f"did not stop within {options.patience:.0f} s of the {'SIGTERM' if options.stop == 'term' else 'end of input'}: killed")
else:
    phrase.append(f"stopped by {'SIGTERM' if options.stop == 'term' else 'end of input'} at {options.after:.0f} s in {took:.3f} s")
phrase.append(f"report {code}")
phrase.append(f"first frame at {first[0]:.1f} s" if first else "no frame")
if summary.get("frames", "0") != "0":
    phrase.append(f"{summary.get('sample rate', '-')} in the headers, measured {summary.get('measured rate', '-')}")
    phrase.append(f"peak {summary.get('peak', '-')}, rms {summary.get('rms', '-')}")
phrase.append(f"dropped {summary.get('dropped chunks', '-')}")
if inspect.returncode != 0:
    phrase.append("inspector: " + (inspect_err.decode(errors="replace").splitlines() or ["status %d" % inspect.returncode])[0])
print("; ".join(phrase))
print("peak=" + summary.get("peak", "-").split()[0])
print("dropped=" + summary.get("dropped chunks", "-"))
print("frames=" + summary.get("frames", "0"))
print("report=" + code)
PYTHON

# What the report must not carry: the user's and the Mac's names, and every audio device's (often a
# person's: "Someone's headphones"). Each is replaced wherever it appears.
cat >"$work/scrub.py" <<'PYTHON'
import os, re, sys
names = []
for path, placeholder in (("names.user", "<user>"), ("names.mac", "<mac>"), ("names.device", "<device>")):
    try:
        with open(os.path.join(sys.argv[1], path)) as file:
            names += [(line.strip(), placeholder) for line in file if len(line.strip()) >= 2]
    except FileNotFoundError:
        pass
text = sys.stdin.read()
home = os.path.expanduser("~")
if len(home) > 1:
    text = text.replace(home, "~")
text = re.sub(r"/Users/[^/\s]+", "/Users/<user>", text)
for name, placeholder in sorted(names, key=lambda pair: -len(pair[0])):
    text = re.sub(r"(?<![A-Za-z0-9])" + re.escape(name) + r"(?![A-Za-z0-9])", placeholder, text, flags=re.I)
sys.stdout.write(text)
PYTHON

# The embedded property list from `otool -s __TEXT __info_plist`: hexadecimal bytes, or 32-bit
# words in the slice's byte order, as otool prints them for each processor.
cat >"$work/plist.py" <<'PYTHON'
import plistlib, re, sys
words = []
for line in sys.stdin:
    match = re.match(r"^[0-9a-fA-F]{8,}\s+((?:[0-9a-fA-F]{2,8}\s*)+)$", line.rstrip("\n"))
    if match:
        words += match.group(1).split()
data = bytes.fromhex("".join(words))
if words and len(words[0]) == 8 and not data.startswith(b"<?xm"):
    data = b"".join(bytes.fromhex(word)[::-1] for word in words)
data = data.rstrip(b"\0")
try:
    embedded = plistlib.loads(data)
except Exception:
    print("none readable" if words else "none")
    sys.exit()
with open(sys.argv[1], "rb") as file:
    source = plistlib.load(file)
print(f"{len(embedded)} keys, CFBundleIdentifier {embedded.get('CFBundleIdentifier', '-')}, "
      + ("the same as macos/Info.plist" if embedded == source else "NOT the same as macos/Info.plist"))
PYTHON

# The default output device in system_profiler's audio report: its rate and transport, no name.
cat >"$work/output.py" <<'PYTHON'
import re, sys
devices, device, current = [], None, {}
names = open(sys.argv[1], "w")
for line in sys.stdin:
    heading = re.match(r"^ {8}(\S.*):\s*$", line)
    if heading:
        current = {}
        devices.append(current)
        names.write(heading.group(1) + "\n")
        continue
    key, _, value = line.strip().partition(": ")
    if value:
        current[key] = value
        if key in ("Output Source", "Input Source") and value not in ("Default", "Unknown", "None"):
            names.write(value + "\n")
found = [d for d in devices if d.get("Default Output Device") == "Yes"]
if not found:
    print("not found in system_profiler's audio report (note the rate Audio MIDI Setup shows)")
else:
    d = found[0]
    print(f"{d.get('Current SampleRate', '-')} Hz, transport {d.get('Transport', '-')}, "
          f"{d.get('Output Channels', '-')} output channels")
PYTHON

lines=()
number=0
line() {
    number=$((number + 1))
    lines+=("$(printf '%02d %s: %s' "$number" "$1" "$2")")
    echo "first-run: $1: $2" >&2
}

# run_capture ARGUMENTS...: one capture run (capture.py's options). Leaves its phrase for the
# report's line in $phrase, its figures in $peak, $dropped, $frames and $report.
run_capture() {
    python3 "$work/capture.py" "$capture" "$inspect" "$work" "$@" >"$work/run" 2>"$work/run.err"
    phrase="" peak="" dropped="" frames="" report=""
    {
        read -r phrase
        read -r peak
        read -r dropped
        read -r frames
        read -r report
    } <"$work/run"
    peak=${peak#peak=} dropped=${dropped#dropped=} frames=${frames#frames=} report=${report#report=}
    [[ -n "$phrase" ]] || phrase="the run failed: $(tail -n 1 "$work/run.err")"
}

# played FILE: a play of FILE for capture.py's --play.
played() {
    printf 'afplay %q' "$1"
}

# Whether a peak in dBFS is above silence (-60 dBFS).
audible() {
    python3 -c 'import sys; sys.exit(0 if sys.argv[1] not in ("", "-", "-inf") and float(sys.argv[1]) > -60 else 1)' "$1"
}

finish() {
    local user_names="$work/names.user"
    { printf '%s\n' "${USER-}" "$(id -un 2>/dev/null)"; id -F 2>/dev/null; } >"$user_names"
    {
        scutil --get ComputerName 2>/dev/null
        scutil --get LocalHostName 2>/dev/null
        hostname -s 2>/dev/null
    } >"$work/names.mac"
    {
        echo '```text'
        echo "quillcast-capture first run ($(date -u +%Y-%m-%d), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown))"
        printf '%s\n' "${lines[@]}"
        echo
        echo "Steps that need a person (docs/macos.md, First run on a Mac); note for each:"
        echo "- the permission prompt (steps 4 and 5; and 17: left up 30 s with audio playing): when it appears, the program it names, whether Ctrl-C waits for the answer, and whether the run reports anything while it is up"
        echo "- Bluetooth headphones joining a call (step 12): the time from the profile switch to the device_changed report, the header's rate and the measured rate of a fresh run during the call"
        echo "- a USB interface with several output streams (step 13): whether frames flow; if not, how long each run lasted before device_changed"
        echo "- a minute's sleep and wake (step 19): status, report and dropped chunks of a run across it"
        echo "- a player that takes the device exclusively (step 22): whether frames keep coming, whether the run reports, and how long after the player started"
        echo "- stream-list notices (step 23): run macos/first-run.sh --listen 120 during step 12's or 13's change; paste what it printed"
        if ! "$long"; then
            echo "- ten minutes idle beside a silent stream, then a sound (step 18): dropped chunks (run again with --long to have it done)"
        fi
        echo '```'
    } | python3 "$work/scrub.py" "$work"
}


# Every audio device's name, for the scrubbing (read again at the end, for the output's rate).
system_profiler SPAudioDataType 2>/dev/null | python3 "$work/output.py" "$work/names.device" >/dev/null

# The build first: the check of the permission needs the capture itself.
started=$(date +%s)
echo "first-run: building in $build" >&2
tests_built=true
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQC_BENCHMARKS=OFF >"$work/configure.log" 2>&1; then
    tests_built=false
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQC_TESTS=OFF -DQC_BENCHMARKS=OFF \
        >"$work/configure.log" 2>&1; then
        line "build" "configuring failed: $(tail -n 3 "$work/configure.log" | tr '\n' ' ')"
        finish
        exit 1
    fi
fi
if ! cmake --build "$build" >"$work/build.log" 2>&1; then
    line "build" "failed: $(grep -i -m1 'error' "$work/build.log" || tail -n 1 "$work/build.log")"
    finish
    exit 1
fi
build_seconds=$(($(date +%s) - started))

# A tone at -12 dBFS, and an output stream of silence (as a browser tab with an open audio context
# keeps one), each long enough for the longest step that plays it.
zeros_seconds=$((silent + 10))
if "$long"; then
    zeros_seconds=$((long_idle + 10))
fi
python3 - "$work" "$zeros_seconds" <<'PYTHON'
import math, struct, sys, wave
def write(name, frames):
    with wave.open(f"{sys.argv[1]}/{name}", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(frames)
write("tone.wav", b"".join(struct.pack("<h", int(8192 * math.sin(2 * math.pi * 440 * i / 48000))) for i in range(48000 * 30)))
write("zeros.wav", bytes(2 * 48000 * int(sys.argv[2])))
PYTHON
tone=$(played "$work/tone.wav")
zeros=$(played "$work/zeros.wav")

# Capture allowed: a played tone must come back above silence, or every later step measures zeros.
# The first capture may bring up the permission prompt, which holds start-up: the stop may wait.
allowed=false
for attempt in 1 2 3; do
    run_capture --after "$((settle + 1))" --patience 120 --play "0.5:$tone"
    if audible "$peak"; then
        allowed=true
        break
    fi
    echo "first-run: only silence came back ($phrase). If a prompt asks to record system audio, answer Allow; otherwise allow this terminal under System Settings > Privacy & Security > Screen & System Audio Recording. Trying again in $retry s." >&2
    [[ $attempt -eq 3 ]] || sleep "$retry"
done
if ! "$allowed"; then
    line "capture allowed" "no: a tone played three times came back as silence (last run: $phrase); the permission is missing, and the later steps were not run"
    finish
    exit 1
fi
line "capture allowed" "yes, a played tone came back at $peak dBFS (attempt $attempt; $phrase)"

version=$(sw_vers -productVersion 2>/dev/null || echo '?')
release=$(sw_vers -buildVersion 2>/dev/null || echo '?')
model=$(sysctl -n hw.model 2>/dev/null || echo '?')
# 1 when this shell runs under Rosetta: the tests then ran the x86-64 slice.
translated=$(sysctl -n sysctl.proc_translated 2>/dev/null || echo 0)
line "system" "macOS $version ($release), model $model, processor $(uname -m), translated $translated"

if "$tests_built"; then
    ctest --test-dir "$build" -L 'unit|e2e' --output-on-failure >"$work/ctest.log" 2>&1
    verdict=$(grep -E '^[0-9]+% tests passed' "$work/ctest.log" || echo "no result line")
    failed=$(awk '/The following tests FAILED:/ { listing = 1; next } listing && $2 == "-" { printf "%s%s", sep, $3; sep = " " }' "$work/ctest.log")
    skipped=$(grep -c -E '\*\*\*(Skipped|Not Run|Disabled)' "$work/ctest.log")
    line "build and test" "built in ${build_seconds} s; ctest -L 'unit|e2e': $verdict, $skipped not run or skipped${failed:+; failed: $failed}"
else
    line "build and test" "built in ${build_seconds} s without the tests: GoogleTest was not found (brew install googletest)"
fi

slices=""
for program in quillcast-capture quillcast-inspect; do
    archs=$(lipo -archs "$build/$program" 2>/dev/null || echo "none")
    minos=""
    for arch in $archs; do
        load_commands=$(otool -arch "$arch" -l "$build/$program" 2>/dev/null)
        version=$(grep -A4 LC_BUILD_VERSION <<<"$load_commands" | sed -n 's/^[[:space:]]*minos[[:space:]]*//p')
        minos="$minos${minos:+, }$arch ${version:-?}"
    done
    slices="$slices${slices:+; }$program: $archs (minos: $minos)"
done
line "slices and minimum system" "$slices"

plist=""
for arch in $(lipo -archs "$capture" 2>/dev/null); do
    section=$(otool -arch "$arch" -s __TEXT __info_plist "$capture" 2>/dev/null)
    plist="$plist${plist:+; }$arch: $(python3 "$work/plist.py" "$here/Info.plist" <<<"$section")"
done
line "embedded property list" "${plist:-no slice to read}"

if "$here/sign.sh" "$capture" - >"$work/sign.log" 2>&1; then
    line "ad hoc signing" "macos/sign.sh: signed; hardened runtime, entitlements, identifier and property list checked"
else
    line "ad hoc signing" "macos/sign.sh failed: $(grep '^sign.sh:' "$work/sign.log" | sed "s#$capture#the executable#g" | tr '\n' ' ')"
fi

run_capture --after "$((plays + settle))" --play "0.5:$tone"
line "capture while a file plays" "$phrase"
header_rate=$(sed -n 's/.*; \([0-9]* Hz\) in the headers.*/\1/p' <<<"$phrase")

run_capture --after "$idle" --stop term
line "idle start stopped by SIGTERM" "$phrase"
run_capture --after "$idle" --stop eof
line "idle start stopped by end of input" "$phrase"

# The hold-up is the helper's own, while deliveries flowed: what it lost may be counted.
run_capture --after "$((settle + frozen + settle))" --play "0.5:$tone" --freeze "$settle:$frozen"
line "SIGSTOP for $frozen s while a file plays" "$phrase"

# An idle stretch is no lost audio: dropped must be 0.
run_capture --after "$((minute + settle))" --play "$minute:$tone"
line "$minute s idle, then a sound" "$phrase"

# Another process runs an output stream of zeros from the start: no report, however long.
run_capture --after "$((silent + settle))" --play "0:$zeros" --play "$silent:$tone"
line "a silent stream from the start for $silent s, then a sound" "$phrase"

# Short sounds with quiet between: no report and no dropped chunks.
run_capture --after "$((6 * alerts))" --play "$((1 * alerts)):osascript -e beep" --play "$((2 * alerts)):osascript -e beep" \
    --play "$((3 * alerts)):osascript -e beep" --play "$((4 * alerts)):osascript -e beep" \
    --play "$((5 * alerts)):osascript -e beep"
line "five alert sounds $alerts s apart while idle" "$phrase"

if "$long"; then
    run_capture --after "$((long_idle + settle))" --play "0:$zeros" --play "$long_idle:$tone"
    line "$long_idle s idle beside a silent stream, then a sound" "$phrase"
fi

# What the audio service says of a player of silence and of a player of a tone, beside each other:
# whether 'piro' reads 1 for the silence, and what 'pdv#' answers in each scope on this release.
if build_probe; then
    python3 - "$work/probe.out" "$probe" "$settle" "$zeros" "$tone" <<'PYTHON'
import shlex, subprocess, sys, time
out, probe, settle = sys.argv[1:4]
players = [subprocess.Popen(shlex.split(command), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
           for command in sys.argv[4:]]
time.sleep(float(settle))
with open(out, "w") as file:
    subprocess.run([probe, "players"] + [str(player.pid) for player in players], stdout=file,
                   stderr=subprocess.STDOUT, timeout=30)
for player in players:
    player.terminate()
    player.wait()
PYTHON
    properties=$(sed -e '1s/^/a player of zeros: /' -e '2s/^/a player of a tone: /' "$work/probe.out" | tr '\n' '|' | sed -e 's/|$//' -e 's/|/ | /g')
    line "process properties" "${properties:-the probe printed nothing}"
else
    line "process properties" "the probe did not build: $(grep -m1 'error' "$work/probe.log" || tail -n 1 "$work/probe.log")"
fi

system_profiler SPAudioDataType >"$work/audio.txt" 2>/dev/null
line "output device" "$(python3 "$work/output.py" "$work/names.more" <"$work/audio.txt"); the capture's headers said ${header_rate:-nothing}"
cat "$work/names.more" >>"$work/names.device"

finish
