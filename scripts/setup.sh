#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian or Ubuntu machine. Safe to run again.
set -euo pipefail

if [ "$(uname -s)" = Darwin ]; then
  # macOS brings Core Audio, libdispatch and clang; only the build tools come from elsewhere.
  for tool in cmake ninja; do
    command -v "$tool" >/dev/null || { echo "setup: $tool is missing (e.g. brew install $tool)" >&2; exit 1; }
  done
  exit 0
fi

packages=(
  cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  uuid-dev libpulse-dev pulseaudio pulseaudio-utils sox espeak-ng
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# libdispatch and the blocks runtime come with the Swift toolchain; CMake finds them through swiftc.
if ! command -v swiftc >/dev/null && [ ! -x /opt/swift/usr/bin/swiftc ]; then
  echo "setup: the Swift toolchain (swiftc, with libdispatch) is not installed; see README" >&2
  exit 1
fi
