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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


if __name__ == "__main__":
    unittest.main()
