#!/usr/bin/env bash
# Sets up, builds, and runs quillcast-capture | quillcast-inspect.
#
# On a desktop (macOS, or Linux with a sound server that answers) it captures whatever the computer
# plays until Ctrl-C. Where no sound server can be reached (a headless machine, CI) it starts a
# private one with a null output, plays a spoken sample into it a few times while the pipeline runs,
# then stops everything and cleans up, so that real audio is seen flowing anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

# The script runs itself once more inside the private sound server it may start (below), with the
# programs already built.
if [ "${1:-}" != --in-private-server ]; then
  scripts/setup.sh
  # The build's own output goes to a file, shown only when a step fails.
  mkdir -p build
  log=build/run-build.log
  quietly() {
    "$@" >"$log" 2>&1 && return
    cat "$log" >&2
    echo "run: $* failed (its output is above and in $log)" >&2
    exit 1
  }
  # Only the two programs. A folder the tests configured is reused as it is; a new one leaves the
  # tests and benchmarks out, so that their packages are not needed.
  fresh=""
  if [ ! -f build/CMakeCache.txt ]; then
    fresh=1
    echo "run: configuring build/ and building the programs in it" >&2
    quietly cmake -S . -B build -G Ninja -DQC_TESTS=OFF -DQC_BENCHMARKS=OFF
  fi
  # Whether this platform has a capture back end is the build's to say: CMake first brings the
  # build files up to date with the tree (it runs again when a CMakeLists.txt changed), then the
  # capture is built wherever they have a target for it.
  quietly cmake --build build --target build.ninja
  targets=(quillcast-inspect)
  if cmake --build build -- -t query quillcast-capture >/dev/null 2>&1; then
    targets+=(quillcast-capture)
  fi
  # One line when there is work (a dry run says), none when there is not.
  if [ -z "$fresh" ]; then
    pending=$(cmake --build build --target "${targets[@]}" -- -n 2>&1 || true)
    [[ $pending == *"no work to do"* ]] || echo "run: building ${targets[*]}" >&2
  fi
  quietly cmake --build build -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" --target "${targets[@]}"
fi

capture=build/quillcast-capture
inspect=build/quillcast-inspect
if [ ! -x "$capture" ]; then
  echo "run: $capture was not built (this platform has no capture back end in the tree)" >&2
  exit 1
fi

# Desktop: a sound server is there. Ctrl-C reaches both programs; the capture stops quietly and
# the inspector prints its summary. Ctrl-D (end of the capture's standard input) stops it too.
# The capture's failure report goes to a file that the inspector shows, and explains, at the end,
# rather than into the middle of its live line.
desktop() {
  local status=0
  report=$(mktemp "${TMPDIR:-/tmp}/quillcast-report.XXXXXX")
  trap 'rm -f "$report"' EXIT
  echo "run: capturing what this computer plays; Ctrl-C or Ctrl-D stops" >&2
  "$capture" 2>"$report" | "$inspect" --report "$report" || status=$?
  return "$status"
}

if [ "${1:-}" != --in-private-server ]; then
  if [ "$(uname -s)" = Darwin ]; then
    desktop
    exit
  fi

  # Probe without letting the client start a server of its own.
  probe=$(mktemp -d "${TMPDIR:-/tmp}/quillcast-probe.XXXXXX")
  echo "autospawn = no" >"$probe/client.conf"
  if PULSE_CLIENTCONFIG="$probe/client.conf" timeout 10 pactl info >/dev/null 2>&1; then
    rm -rf "$probe"
    desktop
    exit
  fi
  rm -rf "$probe"

  # No sound server: a private one, reached only by the processes started here. It runs this script
  # again, inside it, and stops once that has ended.
  scripts/setup.sh --demo
  echo "run: no sound server reachable; starting a private one with a null output" >&2
  exec python3 tests/support/soundserver.py --server pulseaudio --sink quillcast_demo --name run \
    scripts/run.sh --in-private-server
fi

# Inside the private sound server.
dir=$(mktemp -d "${TMPDIR:-/tmp}/quillcast-run.XXXXXX")
capture_pid="" inspect_pid="" player_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 3>&-                                   # end of the capture's standard input: a quiet stop
  [ -z "$player_pid" ] || kill "$player_pid" 2>/dev/null || true
  if [ -n "$capture_pid" ]; then
    # Give the quiet stop a moment, then insist.
    for _ in $(seq 50); do kill -0 "$capture_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$capture_pid" 2>/dev/null || true
    wait "$capture_pid" 2>/dev/null || true
  fi
  [ -z "$inspect_pid" ] || wait "$inspect_pid" 2>/dev/null || true
  [ -z "$player_pid" ] || wait "$player_pid" 2>/dev/null || true
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
# Ctrl-C reaches the whole foreground group: the capture stops quietly and the inspector sums up on
# its own; the script only stops playing and then ends the run as usual.
interrupted=""
trap 'interrupted=1' INT
trap 'exit 143' TERM
unset PULSE_CLIENTCONFIG PULSE_SINK PULSE_SOURCE

sample="$dir/sample.wav"
espeak-ng -w "$sample" "This is Quillcast capture. The level below follows this voice." 2>/dev/null ||
  sox -n -r 48000 -c 2 "$sample" synth 3 sine 440 vol 0.3

# The capture's standard input is a FIFO held open by this script on descriptor 3: closing it is
# the lifeline's end of file. The frames reach the inspector through a second FIFO.
mkfifo "$dir/lifeline" "$dir/frames"
exec 3<>"$dir/lifeline"
"$capture" <"$dir/lifeline" >"$dir/frames" 2>"$dir/report" 3>&- &
capture_pid=$!
"$inspect" --report "$dir/report" <"$dir/frames" 3>&- &
inspect_pid=$!

echo "run: playing a spoken sample three times; Ctrl-C stops early" >&2
sleep 1 || true
for _ in 1 2 3; do
  [ -z "$interrupted" ] && kill -0 "$capture_pid" 2>/dev/null || break
  paplay -d quillcast_demo "$sample" 3>&- &
  player_pid=$!
  wait "$player_pid" || true
  [ -z "$interrupted" ] || kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  player_pid=""
done
[ -n "$interrupted" ] || sleep 1 || true

# Quiet stop, then collect both statuses: the capture's report (if any) is already on stderr.
exec 3>&-
capture_status=0 inspect_status=0
wait "$capture_pid" || capture_status=$?
capture_pid=""
wait "$inspect_pid" || inspect_status=$?
inspect_pid=""
if [ "$capture_status" -ne 0 ]; then
  exit "$capture_status"
fi
exit "$inspect_status"
