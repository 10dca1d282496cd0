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
# Unit tests and benchmarks (lsof and ps: the process tests' look into the helper, run once as on
# macOS, with /proc out of their sight); private PulseAudio and PipeWire servers; cpack's .deb
# (dpkg-shlibdeps); formatting checks.
test_packages=(
  python3 libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev lsof procps
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  clang-format
)
test_pip_packages=(check-jsonschema)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# One line per step; the tools' own output goes to a file, shown only when the step fails.
log=$(mktemp "${TMPDIR:-/tmp}/quillcast-setup.XXXXXX")
trap 'rm -f "$log"' EXIT
step() {
  local what=$1
  shift
  echo "setup: $what" >&2
  "$@" >>"$log" 2>&1 && return
  cat "$log" >&2
  trap - EXIT
  echo "setup: that step failed (its output is above and in $log)" >&2
  exit 1
}

missing() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || echo "$package"
  done
}

# The package lists are fetched once, before the first install, and only if one is needed.
updated=""
apt_install() {
  local why=$1
  shift
  if [ -z "$updated" ]; then
    # A password prompt must not vanish into the log.
    if [ -n "$sudo" ]; then
      sudo -v
    fi
    step "updating the package lists (apt-get update)" $sudo apt-get update
    updated=1
  fi
  step "installing $* ($why)" \
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

# Installs those of a group that are missing, saying what for.
install_group() {
  local why=$1 needed
  shift
  mapfile -t needed < <(missing "$@")
  if ((${#needed[@]})); then
    apt_install "$why" "${needed[@]}"
  fi
}

install_group "to build and run the two programs" "${build_packages[@]}"
case "$mode" in
  --demo) install_group "a sound server and a voice to play into it, for run.sh where none answers" "${demo_packages[@]}" ;;
  --test) install_group "a sound server and a voice to play into it, for the tests" "${demo_packages[@]}" ;;
esac
if [ "$mode" = --test ]; then
  install_group "for the tests" "${test_packages[@]}"
  # The Node client's tests; a Node of the user's own (nvm, a tarball) serves as well as Debian's.
  if ! command -v node >/dev/null; then
    apt_install "to run the Node client's tests" nodejs
  fi
  # The client's type declarations are checked with Debian's TypeScript.
  if ! command -v tsc >/dev/null; then
    apt_install "to check the Node client's type declarations" node-typescript
  fi
  for package in "${test_pip_packages[@]}"; do
    python3 -m pip show "$package" >/dev/null 2>&1 && continue
    if ! python3 -m pip --version >/dev/null 2>&1; then
      apt_install "to install $package" python3-pip
    fi
    # Debian's own Python refuses pip installs into it unless told (PEP 668); a Python of the
    # user's (pyenv, a virtual environment) takes them as they are.
    step "installing $package from PyPI (for the tests)" bash -c \
      'python3 -m pip install "$1" || python3 -m pip install --break-system-packages "$1"' pip "$package"
  done
fi
