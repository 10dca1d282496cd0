#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds three trees and runs their tests in one
# ctest run: the plain build (every test but the long ones), an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build (unit and end-to-end tests, the
# sound-server suites labelled `sanitize`, and in the first a short fuzz run). The trees' tests are
# joined into build-all/ so that one scheduler runs the sound-server suites side by side across them.
# A build's own output is shown only when it fails, so a passing run reads as a list of tests.
#
#   scripts/test.sh          the default run
#   scripts/test.sh --long   also the full counts of the stress loops (label `stress`)
set -euo pipefail
cd "$(dirname "$0")/.."

exclude=stress
case "${1:-}" in
  "") ;;
  --long) exclude="" ;;
  *) echo "usage: scripts/test.sh [--long]" >&2; exit 2 ;;
esac

scripts/setup.sh --test
scripts/check-format.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  local began=$SECONDS
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "building $dir"
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
  fi
  echo "built $dir in $((SECONDS - began)) s"
}

# Explicitly on: run.sh may have made build/ without them.
build build -DQC_TESTS=ON -DQC_BENCHMARKS=ON
build build-asan -DQC_SANITIZE=address,undefined -DQC_BENCHMARKS=OFF -DQC_FUZZ=ON
build build-tsan -DQC_SANITIZE=thread -DQC_BENCHMARKS=OFF

# The sanitizer trees set their sanitizers' options on their tests (tests/CMakeLists.txt).
scripts/join-test-trees.py build-all \
  --tree build "" "" "$exclude" \
  --tree build-asan asan 'unit|e2e|fuzz|sanitize' "$exclude" \
  --tree build-tsan tsan 'unit|e2e|sanitize' "$exclude"
# More tests at once than processors: the sound-server suites mostly wait on real time. The tests
# that keep processors busy take slots of the `cpu` resource (tests/CMakeLists.txt, "Scheduling").
cat >build-all/resources.json <<'JSON'
{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": 4}]}]}
JSON
began=$SECONDS
ctest --test-dir build-all --output-on-failure -j $((2 * jobs + 1)) --resource-spec-file "$PWD/build-all/resources.json"
echo "tests ran in $((SECONDS - began)) s"

echo "all tests passed"
