#!/usr/bin/env bash
# Signs quillcast-capture for distribution outside the App Store: Developer ID identity, hardened
# runtime, secure timestamp, the project's entitlements, and the bundle identifier of the embedded
# property list as signing identifier; then verifies the signature, prints what it carries, and
# fails (status 1, naming each) unless it carries all of that. It refuses an executable without
# the embedded property list, or without its x86-64 or arm64 slice.
#
#   macos/sign.sh [--dry-run] <executable> [<identity>]
#
# The identity (e.g. "Developer ID Application: Name (TEAMID)") comes from the argument or from
# QUILLCAST_SIGN_IDENTITY; it is never stored in the repository. "-" signs ad hoc (for tests on
# the signing machine only), which has no secure timestamp. --dry-run prints the signing and
# printing commands instead of running them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
info_plist="$here/Info.plist"
# The slices of the universal executable, as CMakeLists.txt builds it.
architectures=(x86_64 arm64)
entitlements="$here/quillcast-capture.entitlements"

usage() {
    echo "usage: $0 [--dry-run] <executable> [<identity>]  (or set QUILLCAST_SIGN_IDENTITY)" >&2
    exit 2
}

dry_run=false
if [[ "${1-}" == "--dry-run" ]]; then
    dry_run=true
    shift
fi
[[ $# -ge 1 && $# -le 2 ]] || usage
executable=$1
identity=${2-${QUILLCAST_SIGN_IDENTITY-}}
if [[ -z "$identity" ]]; then
    echo "sign.sh: no signing identity; pass it as the second argument or set QUILLCAST_SIGN_IDENTITY" >&2
    exit 2
fi

# Property lists are read with Python's plistlib, here and on macOS alike (the Xcode
# command-line tools, which signing needs for otool, bring python3).
plist_string() {
    python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb")).get(sys.argv[2], ""))' \
        "$info_plist" "$1"
}

plist_key_count() {
    python3 -c 'import plistlib, sys; print(len(plistlib.load(open(sys.argv[1], "rb"))))' "$1"
}

# Whether the property list on standard input holds exactly what the entitlements file holds.
same_entitlements() {
    python3 -c '
import plistlib, sys
try:
    signed = plistlib.loads(sys.stdin.buffer.read())
except Exception:
    sys.exit(1)
sys.exit(0 if signed == plistlib.load(open(sys.argv[1], "rb")) else 1)' "$entitlements"
}

run() {
    if "$dry_run"; then
        printf '%q ' "$@"
        printf '\n'
    else
        "$@"
    fi
}

if ! command -v python3 >/dev/null; then
    echo "sign.sh: python3 not found; signing needs macOS with the Xcode command-line tools" >&2
    exit 1
fi
# The signing identifier is the bundle identifier, so the two can never drift apart.
identifier=$(plist_string CFBundleIdentifier)
if [[ -z "$identifier" ]]; then
    echo "sign.sh: $info_plist has no CFBundleIdentifier" >&2
    exit 1
fi

if ! "$dry_run"; then
    if [[ ! -f "$executable" ]]; then
        echo "sign.sh: $executable: no such file" >&2
        exit 1
    fi
    for tool in codesign otool lipo; do
        if ! command -v "$tool" >/dev/null; then
            echo "sign.sh: $tool not found; signing needs macOS with the Xcode command-line tools" >&2
            exit 1
        fi
    done
    # Without the embedded property list the signature would seal no Info.plist and the
    # permission prompt would have no usage text.
    load_commands=$(otool -l "$executable")
    if ! grep -q 'sectname __info_plist' <<<"$load_commands"; then
        echo "sign.sh: $executable carries no __TEXT,__info_plist section; build it with macos/macos.cmake" >&2
        exit 1
    fi
    # A universal executable: without the arm64 slice an Apple silicon Mac needs Rosetta to launch
    # it, and where Rosetta is missing the parent gets a spawn error and no report.
    slices=$(lipo -archs "$executable" 2>/dev/null || true)
    missing_slices=()
    for slice in "${architectures[@]}"; do
        if ! grep -qw -- "$slice" <<<"$slices"; then
            missing_slices+=("$slice")
        fi
    done
    if ((${#missing_slices[@]})); then
        for slice in "${missing_slices[@]}"; do
            echo "sign.sh: $executable has no $slice slice (lipo -archs: ${slices:-none}); build it universal with the project's CMake build" >&2
        done
        exit 1
    fi
fi

timestamp=--timestamp
if [[ "$identity" == "-" ]]; then
    timestamp=--timestamp=none
fi
run codesign --force --sign "$identity" --options runtime "$timestamp" \
    --identifier "$identifier" --entitlements "$entitlements" "$executable"

run codesign --verify --strict --verbose=2 "$executable"
# Identifier=, TeamIdentifier=, Authority=, Timestamp= (label unconfirmed), Info.plist entries=
# (wording unconfirmed) and the CodeDirectory flags, 0x10000(runtime) for the hardened runtime.
run codesign -dv --verbose=4 "$executable"
# `--entitlements - --xml` is the current spelling (older codesign took `--entitlements :-`);
# unconfirmed on every release.
run codesign -d --entitlements - --xml "$executable"
# The designated requirement: identifier, Apple's generic anchor, the Developer ID markers, team.
run codesign -d -r- "$executable"

if "$dry_run"; then
    exit 0
fi

details=$(codesign -dv --verbose=4 "$executable" 2>&1)
signed_entitlements=$(codesign -d --entitlements - --xml "$executable" 2>/dev/null || true)
plist_entries=$(plist_key_count "$info_plist")
missing=()
if ! grep -qE '^CodeDirectory .*flags=0x[0-9a-f]+\([^)]*runtime' <<<"$details"; then
    missing+=("the hardened runtime flag")
fi
# A Developer ID signature without one says "Signed Time=" instead, which notarization refuses.
if [[ "$identity" != "-" ]] && ! grep -q '^Timestamp=' <<<"$details"; then
    missing+=("a secure timestamp")
fi
if ! grep -qxF "Identifier=$identifier" <<<"$details"; then
    missing+=("the signing identifier $identifier")
fi
if ! same_entitlements <<<"$signed_entitlements"; then
    missing+=("exactly the entitlements of $entitlements")
fi
# "Info.plist=not bound" when the property list is not sealed into the signature.
if ! grep -qxF "Info.plist entries=$plist_entries" <<<"$details"; then
    missing+=("the property list ($plist_entries entries) bound to it")
fi
if ((${#missing[@]})); then
    for item in "${missing[@]}"; do
        echo "sign.sh: the signature of $executable lacks $item" >&2
    done
    exit 1
fi
echo "signed $executable as $identifier with the hardened runtime"
