#!/usr/bin/env python3
"""The failure report serialiser, checked by parsing its output back with a real JSON parser.

Usage: test_report_json.py REPORT_JSON_EXECUTABLE [unittest arguments]
"""
import json
import subprocess
import sys
import unittest

HELPER = None


def report(code, status=None):
    args = [HELPER] + ([str(status)] if status is not None else [])
    done = subprocess.run(args, input=code, capture_output=True, timeout=30, check=True)
    return done.stdout


class ReportJSON(unittest.TestCase):
    def test_codes_round_trip_whatever_their_bytes(self):
        codes = [
            "unsupported_format",
            "",
            'quote " and backslash \\',
            "".join(chr(c) for c in range(0x20)) + "\x7f",
            "/ slash, tab\there, é, \u2028, 音, 🎧",
        ]
        for code in codes:
            with self.subTest(code=code):
                text = report(code.encode("utf-8"))
                self.assertEqual(json.loads(text.decode("utf-8")), {"type": "error", "code": code})
                self.assertNotIn(b"\n", text)

    def test_status_is_a_decimal_integer_member(self):
        for status in [-1, 0, 2003329396, -2147483648, 2147483647]:
            with self.subTest(status=status):
                parsed = json.loads(report(b"create_tap", status))
                self.assertEqual(parsed, {"type": "error", "code": "create_tap", "status": status})
                self.assertIs(type(parsed["status"]), int)

    def test_compact(self):
        self.assertNotIn(b" ", report(b"watch_format", -50))


if __name__ == "__main__":
    HELPER = sys.argv.pop(1)
    unittest.main()
