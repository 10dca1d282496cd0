#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every test: the plain
# build (all tests, the packages among them), an AddressSanitizer + UndefinedBehaviorSanitizer
# build (unit, end-to-end and a short fuzz run) and a ThreadSanitizer build (unit and end-to-end).
# A build's own output is shown only when it fails, so a passing run reads as a list of tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
scripts/check-format.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "building $dir"
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
  fi
}

# Explicitly on: run.sh may have made build/ without them.
build build -DQC_TESTS=ON -DQC_BENCHMARKS=ON
ctest --test-dir build --output-on-failure -j "$jobs"

build build-asan -DQC_SANITIZE=address,undefined -DQC_BENCHMARKS=OFF -DQC_FUZZ=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|e2e|fuzz'

build build-tsan -DQC_SANITIZE=thread -DQC_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'unit|e2e'

echo "all tests passed"
