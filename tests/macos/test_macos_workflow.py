#!/usr/bin/env python3
"""The macOS workflow's shell steps pipe into no reader that may leave before its input ends.

GitHub runs `shell: bash` as `bash -eo pipefail`: in `producer | grep -q pattern`, grep exits at its
first match, the producer may then die of SIGPIPE writing the rest, and pipefail fails the step,
now and then, on a healthy run. The same goes for head, a sed or awk script that quits, and
readers that read nothing at all."""

import os
import re
import shlex
import unittest

from ruamel.yaml import YAML  # check-jsonschema's own YAML reader, installed with it

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORKFLOW = os.path.join(ROOT, ".github", "workflows", "macos.yml")

# Tokens that end a simple command.
SEPARATORS = {"\n", ";", "&", "&&", "||", "|", "|&", "(", ")", "{", "}", ";;"}
# Words that may stand before the program of a pipeline's part.
PREFIXES = {"!", "command", "exec", "time", "nice", "env", "{", "("}
# Short options that take an argument, after which a cluster's letters are that argument.
GREP_ARGUMENT_OPTIONS = set("efABCDd")


def _grep_leaves_early(arguments):
    words = iter(arguments)
    for word in words:
        if word == "--":
            break
        if word.startswith("--"):
            if word.split("=")[0] in ("--quiet", "--silent", "--max-count", "--files-with-matches",
                                      "--files-without-match"):
                return True
        elif word.startswith("-") and len(word) > 1:
            for place, letter in enumerate(word[1:], 2):
                if letter in "qlLm":
                    return True
                if letter in GREP_ARGUMENT_OPTIONS:
                    if place == len(word):
                        next(words, None)  # the option's argument is the next word
                    break
    return False


def leaves_early(words):
    """Why this pipeline part may stop reading before its input ends, or None."""
    while words and (words[0] in PREFIXES or re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0])):
        words = words[1:]
    if not words:
        return None
    program, arguments = os.path.basename(words[0]), words[1:]
    if program in ("grep", "egrep", "fgrep", "zgrep") and _grep_leaves_early(arguments):
        return "grep that stops at a match"
    if program == "head":
        return "head"
    if program in ("sed", "gsed") and any(re.search(r"(^|[;{}\s\d/$])[qQ]\d*\s*($|[;}])", word) for word in arguments):
        return "a sed script that quits"
    if program in ("awk", "gawk", "mawk", "nawk") and any(re.search(r"\bexit\b", word) for word in arguments):
        return "an awk program that exits"
    if program in ("read", "true", "false", ":", "exit"):
        return f"{program}, which reads less than all"
    return None


def early_readers(script):
    """(reader, the words of that part) for each part of a pipeline in the script that may leave
    before its input ends; the first part of a pipeline reads no pipe and is never one."""
    # Comments take their line's newline with them; a doubled newline leaves one behind.
    text = script.replace("\\\n", " ").replace("\n", "\n\n")
    lexer = shlex.shlex(text, posix=True, punctuation_chars=True)
    lexer.whitespace = " \t\r"
    tokens = list(lexer)
    found = []
    for at, token in enumerate(tokens):
        if token not in ("|", "|&"):
            continue
        words = []
        for word in tokens[at + 1:]:
            if word in SEPARATORS - {"(", "{"} or (word in ("(", "{") and words):
                break
            if word.startswith((">", "<")) and not words:
                continue
            words.append(word)
        reason = leaves_early(words)
        if reason:
            found.append((reason, " ".join(words)))
    return found


def run_steps(path):
    with open(path) as file:
        workflow = YAML(typ="safe").load(file)
    for job_name, job in workflow["jobs"].items():
        for step in job.get("steps", []):
            if "run" in step:
                yield f"{job_name}: {step.get('name', step['run'].splitlines()[0])}", step["run"]


class EarlyReaderTest(unittest.TestCase):
    CASES = [
        # (a step's script, the readers it pipes into that may leave early)
        ("otool -l x | grep -A4 LC_BUILD_VERSION | tee /dev/stderr | grep -q 'minos 14.2'",
         ["grep that stops at a match"]),
        ("otool -arch arm64 -s __TEXT __info_plist x | grep -qE '^[0-9a-f]{8,}[[:space:]]'",
         ["grep that stops at a match"]),
        ("lipo -archs x | tee /dev/stderr | grep -qw arm64", ["grep that stops at a match"]),
        ("codesign -dv x 2>&1 | tee /dev/stderr | grep -qE 'flags=0x[0-9a-f]+\\([^)]*runtime'",
         ["grep that stops at a match"]),
        ("a | grep -Eq x; b | grep --quiet y; c | grep -m1 z; d | egrep -l w", ["grep that stops at a match"] * 4),
        ("found=$(ls | head -1)", ["head"]),
        ("ps | sed -n '/x/{p;q}'\nps | sed 1q", ["a sed script that quits"] * 2),
        ("ps | awk '/x/ { print; exit }'", ["an awk program that exits"]),
        ("cat list |& LC_ALL=C grep -q x", ["grep that stops at a match"]),
        ("producer | while read -r line; do :; done\nproducer | read first", ["read, which reads less than all"]),
        # Readers that read to the end, and no pipe at all.
        ("grep -qw x86_64 <<<\"$archs\" || { echo 'no | grep -q' >&2; exit 1; }", []),
        ("out=$(otool -l x | grep -A4 LC_BUILD_VERSION)\ngrep -q 'minos 14.2' <<<\"$out\"", []),
        ("ctest -L 'unit|e2e' | tee log\nx || grep -q y file", []),
        ("a | grep -e -q x  # a pipe into grep -q in a comment", []),
        ("cmake -S . \\\n  -B build | cat", []),
        ("echo x | sed 's/q/r/'\necho x | awk '{ print $1 }'", []),
    ]

    def test_readers_that_leave_early_are_found_and_others_are_not(self):
        for script, expected in self.CASES:
            with self.subTest(script=script):
                self.assertEqual([reason for reason, _ in early_readers(script)], expected)

    def test_the_macos_workflow_pipes_into_none(self):
        steps = list(run_steps(WORKFLOW))
        self.assertGreaterEqual(len(steps), 5, "the workflow's shell steps were not found")
        for name, script in steps:
            with self.subTest(step=name):
                self.assertEqual(early_readers(script), [])


if __name__ == "__main__":
    unittest.main()
