#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the plain build (all tests, the
# packages among them), an AddressSanitizer + UndefinedBehaviorSanitizer build (unit, end-to-end
# and a short fuzz run) and a ThreadSanitizer build (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
scripts/check-format.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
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
