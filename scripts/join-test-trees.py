#!/usr/bin/env python3
"""Joins the tests of several build trees into one ctest folder, so that one `ctest -j` schedules
them all: a sound-server suite of one tree runs beside another tree's, and the resource locks and
processor counts hold across the trees.

    join-test-trees.py OUT --tree DIR PREFIX INCLUDE EXCLUDE [--tree ...]

Each tree's tests are those `ctest --test-dir DIR -L INCLUDE -LE EXCLUDE` would run (an empty
regular expression selects by nothing), with their commands and properties as the tree has them.
A tree with a PREFIX adds its tests named PREFIX.NAME, and only those that run something built in it:
a type check or a script that runs nothing of the tree's is the same in every tree. Then:
ctest --test-dir OUT ...
"""

import argparse
import json
import os
import subprocess
import sys


def quoted(text):
    """A CMake bracket argument: taken as it stands, whatever it holds."""
    text = str(text)
    fence = "="
    while f"]{fence}]" in text:
        fence += "="
    return f"[{fence}[{text}]{fence}]"


def value(item):
    if isinstance(item, list) and item and isinstance(item[0], dict) and "requirements" in item[0]:
        # RESOURCE_GROUPS, which the listing spells out group by group.
        return ";".join(",".join(f"{need['.type']}:{need['slots']}" for need in group["requirements"])
                        for group in item)
    if isinstance(item, bool):
        return "ON" if item else "OFF"
    if isinstance(item, list):
        return ";".join(str(part) for part in item)
    if isinstance(item, float) and item.is_integer():
        return str(int(item))
    return str(item)


def tests_of(tree, include, exclude):
    command = ["ctest", "--test-dir", tree, "--show-only=json-v1"]
    if include:
        command += ["-L", include]
    if exclude:
        command += ["-LE", exclude]
    listing = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return json.loads(listing)["tests"]


def main():
    parser = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[2].strip())
    parser.add_argument("out")
    parser.add_argument("--tree", nargs=4, action="append", required=True,
                        metavar=("DIR", "PREFIX", "INCLUDE", "EXCLUDE"))
    arguments = parser.parse_args()
    lines = []
    for tree, prefix, include, exclude in arguments.tree:
        for test in tests_of(tree, include, exclude):
            if "command" not in test:
                continue  # a test whose command is not built here
            tree_path = os.path.abspath(tree) + os.sep
            if prefix and not any(part.startswith(tree_path) for part in test["command"]):
                continue
            name = quoted(f"{prefix}.{test['name']}" if prefix else test["name"])
            lines.append(f"add_test({name} {' '.join(quoted(part) for part in test['command'])})")
            properties = " ".join(f"{p['name']} {quoted(value(p['value']))}" for p in test.get("properties", []))
            if properties:
                lines.append(f"set_tests_properties({name} PROPERTIES {properties})")
    os.makedirs(arguments.out, exist_ok=True)
    with open(os.path.join(arguments.out, "CTestTestfile.cmake"), "w") as out:
        out.write("# Made by scripts/join-test-trees.py; made again by each run of scripts/test.sh.\n")
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
