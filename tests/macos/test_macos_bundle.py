#!/usr/bin/env python3
"""What the macOS executable carries for the system: the embedded property list, the
entitlements, and the signing script that ties the signing identifier to the bundle identifier."""

import os
import plistlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MACOS = os.path.join(ROOT, "macos")
INFO_PLIST = os.path.join(MACOS, "Info.plist")
ENTITLEMENTS = os.path.join(MACOS, "quillcast-capture.entitlements")
SIGN = os.path.join(MACOS, "sign.sh")

IDENTITY = "Developer ID Application: Test Signer (ABCDE12345)"


def load_xml_plist(path):
    with open(path, "rb") as file:
        data = file.read()
    # An XML property list, version 1.0, UTF-8; plistlib refuses anything else with FMT_XML.
    assert data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'), path
    assert b'<plist version="1.0">' in data, path
    data.decode("utf-8")
    return plistlib.loads(data, fmt=plistlib.FMT_XML)


def sign_commands(script, *args, identity_env=IDENTITY):
    env = dict(os.environ)
    env.pop("QUILLCAST_SIGN_IDENTITY", None)
    if identity_env is not None:
        env["QUILLCAST_SIGN_IDENTITY"] = identity_env
    result = subprocess.run(["bash", script, "--dry-run", *args], env=env, capture_output=True, text=True,
                            timeout=60)
    return result, [shlex.split(line) for line in result.stdout.splitlines() if line.strip()]


def option(command, name):
    return command[command.index(name) + 1]


# Stand-ins for the macOS tools, for running the script for real off macOS. codesign logs its
# arguments, and its display commands print what the test put in QC_FAKE_DETAILS (codesign -dv,
# which writes to standard error) and QC_FAKE_ENTITLEMENTS (the --xml entitlements, to standard
# output).
FAKE_CODESIGN = r"""#!/usr/bin/env bash
printf '%s\0' "$@" >>"$QC_FAKE_LOG"; printf '\n' >>"$QC_FAKE_LOG"
case "$*" in
    *--entitlements\ -\ --xml*) echo "Executable=${@: -1}" >&2; cat "$QC_FAKE_ENTITLEMENTS" ;;
    -dv*) cat "$QC_FAKE_DETAILS" >&2 ;;
    -d\ -r-*) echo "designated => identifier \"app.quillcast.capture\"" ;;
esac
"""
FAKE_OTOOL = """#!/usr/bin/env bash
printf 'Section\n  sectname __info_plist\n   segname __TEXT\n'
"""
# lipo -archs prints the slices the test put in QC_FAKE_ARCHS; with none it fails, as on a file
# that is not Mach-O.
FAKE_LIPO = """#!/usr/bin/env bash
[[ -n "$QC_FAKE_ARCHS" ]] || { echo "fatal error: can't figure out the architecture type of: ${@: -1}" >&2; exit 1; }
echo "$QC_FAKE_ARCHS"
"""


def signature_details(identifier, runtime=True, timestamp=True, plist="Info.plist entries=3", adhoc=False):
    """codesign -dv --verbose=4 output, in the shape macOS prints it."""
    lines = [
        "Executable=/tmp/quillcast-capture",
        f"Identifier={identifier}",
        "Format=Mach-O universal (x86_64 arm64)",
        "CodeDirectory v=20500 size=1234 flags=%s hashes=30+7 location=embedded"
        % ("0x10000(runtime)" if runtime else "0x0(none)"),
        "Executable Segment flags=0x1",
    ]
    if adhoc:
        lines += ["Signature=adhoc"]
    else:
        lines += ["Authority=Developer ID Application: Test Signer (ABCDE12345)",
                  "Authority=Developer ID Certification Authority", "Authority=Apple Root CA"]
        lines += ["Timestamp=1 Jan 2025 at 10:00:00"] if timestamp else ["Signed Time=1 Jan 2025 at 10:00:00"]
    lines += [plist, "TeamIdentifier=" + ("not set" if adhoc else "ABCDE12345"), "Runtime Version=14.2.0"]
    return "\n".join(lines) + "\n"


class PropertyListTest(unittest.TestCase):
    def test_info_plist_holds_exactly_the_three_strings(self):
        plist = load_xml_plist(INFO_PLIST)
        self.assertEqual(set(plist), {"CFBundleIdentifier", "CFBundleName", "NSAudioCaptureUsageDescription"})
        for key, value in plist.items():
            self.assertIs(type(value), str, key)
        self.assertRegex(plist["CFBundleIdentifier"], r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")
        self.assertEqual(plist["CFBundleName"], "Quillcast")
        self.assertEqual(plist["NSAudioCaptureUsageDescription"],
                         "Quillcast uses audio playing on your Mac to create live captions and translations.")

    def test_entitlements_are_exactly_the_four_true_booleans(self):
        entitlements = load_xml_plist(ENTITLEMENTS)
        self.assertEqual(entitlements, {
            "com.apple.security.cs.allow-jit": True,
            "com.apple.security.cs.allow-unsigned-executable-memory": True,
            "com.apple.security.cs.disable-library-validation": True,
            "com.apple.security.device.audio-input": True,
        })
        for key, value in entitlements.items():
            self.assertIs(value, True, key)  # a boolean, not 1 or "true"


class SignScriptTest(unittest.TestCase):
    def test_signs_with_runtime_timestamp_entitlements_and_bundle_identifier(self):
        executable = "/tmp/build dir/quillcast-capture"
        result, commands = sign_commands(SIGN, executable)
        self.assertEqual(result.returncode, 0, result.stderr)
        sign = commands[0]
        self.assertEqual(sign[:2], ["codesign", "--force"])
        self.assertEqual(option(sign, "--sign"), IDENTITY)
        self.assertEqual(option(sign, "--options"), "runtime")
        self.assertIn("--timestamp", sign)
        self.assertEqual(option(sign, "--identifier"), load_xml_plist(INFO_PLIST)["CFBundleIdentifier"])
        self.assertEqual(os.path.realpath(option(sign, "--entitlements")), os.path.realpath(ENTITLEMENTS))
        self.assertEqual(sign[-1], executable)
        # Then verification, which prints the identifier, the runtime flag, the entitlements and
        # the designated requirement.
        self.assertEqual(commands[1:], [
            ["codesign", "--verify", "--strict", "--verbose=2", executable],
            ["codesign", "-dv", "--verbose=4", executable],
            ["codesign", "-d", "--entitlements", "-", "--xml", executable],
            ["codesign", "-d", "-r-", executable],
        ])

    def test_identifier_follows_the_property_list(self):
        # A copy of the macOS folder with another bundle identifier signs under that identifier,
        # so the script cannot hold an identifier of its own.
        with tempfile.TemporaryDirectory() as folder:
            for path in (SIGN, ENTITLEMENTS):
                shutil.copy(path, folder)
            plist = load_xml_plist(INFO_PLIST)
            plist["CFBundleIdentifier"] = "org.example.elsewhere"
            with open(os.path.join(folder, "Info.plist"), "wb") as file:
                plistlib.dump(plist, file, fmt=plistlib.FMT_XML)
            result, commands = sign_commands(os.path.join(folder, "sign.sh"), "quillcast-capture")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(option(commands[0], "--identifier"), "org.example.elsewhere")

    def test_identity_comes_from_the_argument_or_the_environment_and_is_required(self):
        cases = [
            # (arguments after the executable, identity in the environment, identity signed with)
            ([], IDENTITY, IDENTITY),
            (["Developer ID Application: Other (ZZZZZ99999)"], IDENTITY, "Developer ID Application: Other (ZZZZZ99999)"),
            (["Developer ID Application: Other (ZZZZZ99999)"], None, "Developer ID Application: Other (ZZZZZ99999)"),
            ([], None, None),
            ([], "", None),
        ]
        for extra, environment, expected in cases:
            with self.subTest(arguments=extra, environment=environment):
                result, commands = sign_commands(SIGN, "quillcast-capture", *extra, identity_env=environment)
                if expected is None:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stdout, "")
                    self.assertIn("identity", result.stderr)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(option(commands[0], "--sign"), expected)

    def test_no_identity_is_stored_in_the_repository(self):
        with open(SIGN) as file:
            script = file.read()
        self.assertIsNone(re.search(r"Developer ID Application: [^<\"]*\([A-Z0-9]{10}\)", script))


class SignatureCheckTest(unittest.TestCase):
    """The script run for real against fake tools: after signing it fails, naming what is
    missing, unless the signature carries all it should."""

    def run_sign(self, identity, details, entitlements, architectures="x86_64 arm64"):
        with tempfile.TemporaryDirectory() as folder:
            tools = os.path.join(folder, "bin")
            os.mkdir(tools)
            for name, text in (("codesign", FAKE_CODESIGN), ("otool", FAKE_OTOOL), ("lipo", FAKE_LIPO)):
                with open(os.path.join(tools, name), "w") as file:
                    file.write(text)
                os.chmod(os.path.join(tools, name), 0o755)
            executable = os.path.join(folder, "quillcast-capture")
            paths = {name: os.path.join(folder, name) for name in ("details", "entitlements", "log")}
            with open(executable, "wb") as file:
                file.write(b"\xcf\xfa\xed\xfe")
            with open(paths["details"], "w") as file:
                file.write(details)
            with open(paths["entitlements"], "wb") as file:
                file.write(entitlements)
            open(paths["log"], "w").close()
            env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], QC_FAKE_LOG=paths["log"],
                       QC_FAKE_DETAILS=paths["details"], QC_FAKE_ENTITLEMENTS=paths["entitlements"],
                       QC_FAKE_ARCHS=architectures)
            env.pop("QUILLCAST_SIGN_IDENTITY", None)
            result = subprocess.run(["bash", SIGN, executable, identity], env=env, capture_output=True, text=True,
                                    timeout=60)
            with open(paths["log"]) as file:
                calls = [line.split("\0")[:-1] for line in file.read().split("\0\n") if line]
        return result, calls

    def test_fails_naming_each_missing_part_of_the_signature(self):
        identifier = load_xml_plist(INFO_PLIST)["CFBundleIdentifier"]
        four = load_xml_plist(ENTITLEMENTS)
        xml = lambda entitlements: plistlib.dumps(entitlements, fmt=plistlib.FMT_XML)
        three = {key: value for key, value in four.items() if key != "com.apple.security.device.audio-input"}
        cases = [
            # (name, identity, codesign -dv details, signed entitlements, what the failure names)
            ("everything there", IDENTITY, {}, xml(four), []),
            ("ad hoc: no timestamp to check", "-", {"timestamp": False, "adhoc": True}, xml(four), []),
            ("no runtime flag", IDENTITY, {"runtime": False}, xml(four), ["hardened runtime"]),
            ("ad hoc without runtime flag", "-", {"runtime": False, "timestamp": False, "adhoc": True}, xml(four),
             ["hardened runtime"]),
            ("signing time, no secure timestamp", IDENTITY, {"timestamp": False}, xml(four), ["secure timestamp"]),
            ("another identifier", IDENTITY, {"identifier": "quillcast-capture"}, xml(four), ["signing identifier"]),
            ("an entitlement missing", IDENTITY, {}, xml(three), ["entitlements"]),
            ("an entitlement too many", IDENTITY, {},
             xml(dict(four, **{"com.apple.security.get-task-allow": True})), ["entitlements"]),
            ("an entitlement false", IDENTITY, {},
             xml(dict(four, **{"com.apple.security.cs.allow-jit": False})), ["entitlements"]),
            ("no entitlements", IDENTITY, {}, b"", ["entitlements"]),
            ("property list not bound", IDENTITY, {"plist": "Info.plist=not bound"}, xml(four), ["property list"]),
            ("property list of other entries", IDENTITY, {"plist": "Info.plist entries=2"}, xml(four),
             ["property list"]),
            ("nothing there", IDENTITY,
             {"runtime": False, "timestamp": False, "identifier": "a.out", "plist": "Info.plist=not bound"}, b"",
             ["hardened runtime", "secure timestamp", "signing identifier", "entitlements", "property list"]),
        ]
        for name, identity, change, entitlements, missing in cases:
            with self.subTest(name):
                details = signature_details(**dict({"identifier": identifier}, **change))
                result, calls = self.run_sign(identity, details, entitlements)
                sign = calls[0]
                self.assertEqual(option(sign, "--sign"), identity)
                self.assertIn("--timestamp=none" if identity == "-" else "--timestamp", sign)
                # Standard error also carries what codesign -dv printed for the reader.
                failures = [line for line in result.stderr.splitlines() if line.startswith("sign.sh:")]
                if not missing:
                    self.assertEqual((result.returncode, failures), (0, []), result.stderr)
                    self.assertIn(f"as {identifier} with the hardened runtime", result.stdout)
                    continue
                self.assertEqual(result.returncode, 1)
                self.assertNotIn("with the hardened runtime", result.stdout)
                self.assertEqual(len(failures), len(missing), result.stderr)
                for line, item in zip(failures, missing):
                    self.assertRegex(line, r"^sign\.sh: the signature of .* lacks .*" + item)

    def test_refuses_an_executable_without_both_slices_before_signing(self):
        identifier = load_xml_plist(INFO_PLIST)["CFBundleIdentifier"]
        details = signature_details(identifier)
        entitlements = plistlib.dumps(load_xml_plist(ENTITLEMENTS), fmt=plistlib.FMT_XML)
        cases = [
            # (what lipo -archs prints, the slices the failure names)
            ("arm64 x86_64", []),
            ("x86_64", ["arm64"]),
            ("arm64", ["x86_64"]),
            ("x86_64h arm64e", ["x86_64", "arm64"]),
            ("", ["x86_64", "arm64"]),
        ]
        for architectures, missing in cases:
            with self.subTest(architectures=architectures):
                result, calls = self.run_sign(IDENTITY, details, entitlements, architectures)
                failures = [line for line in result.stderr.splitlines() if line.startswith("sign.sh:")]
                if not missing:
                    self.assertEqual((result.returncode, failures), (0, []), result.stderr)
                    continue
                self.assertEqual((result.returncode, calls), (1, []), result.stderr)
                self.assertEqual(len(failures), len(missing), result.stderr)
                for line, slice in zip(failures, missing):
                    self.assertRegex(line, rf"^sign\.sh: .* has no {slice} slice")


if __name__ == "__main__":
    unittest.main()
