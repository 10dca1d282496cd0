#!/usr/bin/env bash
# Signs quillcast-capture for distribution outside the App Store: Developer ID identity, hardened
# runtime, secure timestamp, the project's entitlements, and the bundle identifier of the embedded
# property list as signing identifier; then verifies the signature and prints what it carries.
#
#   macos/sign.sh [--dry-run] <executable> [<identity>]
#
# The identity (e.g. "Developer ID Application: Name (TEAMID)") comes from the argument or from
# QUILLCAST_SIGN_IDENTITY; it is never stored in the repository. --dry-run prints the commands
# instead of running them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
info_plist="$here/Info.plist"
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

# A string value of the property list. PlistBuddy on macOS; plistlib elsewhere, for dry runs.
plist_string() {
    local key=$1
    if [[ -x /usr/libexec/PlistBuddy ]]; then
        /usr/libexec/PlistBuddy -c "Print :$key" "$info_plist"
    else
        python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))[sys.argv[2]])' \
            "$info_plist" "$key"
    fi
}

run() {
    if "$dry_run"; then
        printf '%q ' "$@"
        printf '\n'
    else
        "$@"
    fi
}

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
    for tool in codesign otool; do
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
fi

run codesign --force --sign "$identity" --options runtime --timestamp \
    --identifier "$identifier" --entitlements "$entitlements" "$executable"

run codesign --verify --strict --verbose=2 "$executable"
# Identifier=, TeamIdentifier=, Authority=, a timestamp line (its label is unconfirmed) and the
# CodeDirectory flags, 0x10000(runtime) for the hardened runtime.
run codesign -dv --verbose=4 "$executable"
# `--entitlements - --xml` is the current spelling (older codesign took `--entitlements :-`);
# unconfirmed on every release.
run codesign -d --entitlements - --xml "$executable"
# The designated requirement: identifier, Apple's generic anchor, the Developer ID markers, team.
run codesign -d -r- "$executable"

if ! "$dry_run"; then
    details=$(codesign -dv --verbose=4 "$executable" 2>&1)
    if ! grep -qxF "Identifier=$identifier" <<<"$details"; then
        echo "sign.sh: signing identifier is not $identifier" >&2
        exit 1
    fi
    if ! grep -qE 'flags=0x[0-9a-f]+\([^)]*runtime' <<<"$details"; then
        echo "sign.sh: the hardened runtime flag is missing" >&2
        exit 1
    fi
    echo "signed $executable as $identifier with the hardened runtime"
fi
