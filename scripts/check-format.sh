#!/usr/bin/env bash
# Fails on any C++ or Objective-C++ file of the project that clang-format would change, naming
# each one. Where clang-format is missing it says so and passes: formatting is not behaviour.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed; formatting not checked" >&2
  exit 0
fi

unformatted=0
while IFS= read -r file; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "check-format: $file differs from .clang-format (clang-format -i $file)" >&2
    unformatted=$((unformatted + 1))
  fi
done < <(git ls-files '*.cpp' '*.h' '*.mm')

if ((unformatted)); then
  echo "check-format: $unformatted file(s) to format with $(clang-format --version)" >&2
  exit 1
fi
