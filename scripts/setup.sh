#!/usr/bin/env bash
# Installs what is missing on a Debian or Ubuntu machine (apt-get; pip for one test tool). Safe to
# run again.
#
#   scripts/setup.sh          building and running quillcast-capture and quillcast-inspect
#   scripts/setup.sh --demo   also a sound server and a sample voice (run.sh, where no server answers)
#   scripts/setup.sh --test   also everything the tests need (test.sh)
#
# libdispatch is not installed here: CMake takes a system one that has what the code uses, else the
# Swift toolchain's, and otherwise says what to install (README, "Building on Linux").
set -euo pipefail

mode=${1:-}
case "$mode" in
  "" | --demo | --test) ;;
  *) echo "usage: scripts/setup.sh [--demo | --test]" >&2; exit 2 ;;
esac

if [ "$(uname -s)" = Darwin ]; then
  # macOS brings Core Audio, libdispatch and clang; only the build tools come from elsewhere.
  for tool in cmake ninja; do
    command -v "$tool" >/dev/null || { echo "setup: $tool is missing (e.g. brew install $tool)" >&2; exit 1; }
  done
  exit 0
fi

# Every package the project installs, by purpose. pactl (pulseaudio-utils) is how run.sh asks
# whether a sound server answers.
build_packages=(cmake ninja-build pkg-config uuid-dev libpulse-dev pulseaudio-utils)
# A private PulseAudio server to capture from, and something to play into it.
demo_packages=(pulseaudio sox espeak-ng)
# Unit tests and benchmarks; private PulseAudio and PipeWire servers; cpack's .deb (dpkg-shlibdeps);
# formatting checks.
test_packages=(
  python3 libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  clang-format
)
test_pip_packages=(check-jsonschema)

packages=("${build_packages[@]}")
case "$mode" in
  --demo) packages+=("${demo_packages[@]}") ;;
  --test) packages+=("${demo_packages[@]}" "${test_packages[@]}") ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "$mode" = --test ]; then
  for package in "${test_pip_packages[@]}"; do
    python3 -m pip show "$package" >/dev/null 2>&1 && continue
    if ! python3 -m pip --version >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends python3-pip
    fi
    # Debian's own Python refuses pip installs into it unless told (PEP 668); a Python of the
    # user's (pyenv, a virtual environment) takes them as they are.
    python3 -m pip install --quiet "$package" 2>/dev/null ||
      python3 -m pip install --quiet --break-system-packages "$package"
  done
fi
