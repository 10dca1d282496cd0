#!/usr/bin/env python3
"""The macOS build graph, generated off macOS: CMake is told the target system is Darwin (compiler
checks skipped, nothing is compiled) and the Ninja file it writes is read back.

usage: test_macos_build.py <cmake> <clang++>"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INFO_PLIST = os.path.join(ROOT, "macos", "Info.plist")
CMAKE, COMPILER = sys.argv[1:3] if len(sys.argv) >= 3 else ("cmake", "clang++")

TOOLCHAIN = """\
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER "{compiler}")
set(CMAKE_OBJCXX_COMPILER "{compiler}")
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_OBJCXX_COMPILER_WORKS TRUE)
set(CMAKE_INSTALL_NAME_TOOL "{true}")
"""


def parse_ninja(text):
    """Build statements as (outputs, rule, explicit inputs, implicit inputs, variables)."""
    statements = []
    for line in text.splitlines():
        if line.startswith("build "):
            head, _, tail = line[len("build "):].partition(": ")
            parts = tail.replace("||", "\0").split("\0")[0].split(" | ")
            words = parts[0].split()
            statements.append((head.split(), words[0], words[1:], parts[1].split() if len(parts) > 1 else [], {}))
        elif line.startswith("  ") and statements and " = " in line:
            name, _, value = line.strip().partition(" = ")
            statements[-1][4][name] = value
    return statements


def linker_arguments(flags):
    """What reaches the linker, from either -Xlinker pairs or -Wl, lists."""
    words = shlex.split(flags)
    arguments = []
    index = 0
    while index < len(words):
        if words[index] == "-Xlinker" and index + 1 < len(words):
            arguments.append(words[index + 1])
            index += 2
            continue
        if words[index].startswith("-Wl,"):
            arguments.extend(words[index][len("-Wl,"):].split(","))
        index += 1
    return arguments


@unittest.skipUnless(shutil.which("ninja"), "needs ninja")
class MacBuildGraphTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        toolchain = os.path.join(cls.folder.name, "darwin.cmake")
        with open(toolchain, "w") as file:
            file.write(TOOLCHAIN.format(compiler=COMPILER, true=shutil.which("true")))
        binary = os.path.join(cls.folder.name, "build")
        result = subprocess.run(
            [CMAKE, "-S", ROOT, "-B", binary, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
             "-DQC_TESTS=OFF", "-DQC_BENCHMARKS=OFF"],
            capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise AssertionError("configuring for Darwin failed:\n" + result.stdout + result.stderr)
        with open(os.path.join(binary, "build.ninja")) as file:
            cls.ninja = file.read()
        cls.statements = parse_ninja(cls.ninja)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def statement(self, output_name):
        found = [s for s in self.statements if any(os.path.basename(o) == output_name for o in s[0])]
        self.assertEqual(len(found), 1, output_name)
        return found[0]

    def test_product_links_process_control_and_the_core_audio_back_end_only(self):
        _, _, inputs, implicit, variables = self.statement("quillcast-capture")
        self.assertEqual(sorted(os.path.basename(i) for i in inputs), ["CoreAudioBackend.mm.o", "main.cpp.o"])
        libraries = variables.get("LINK_LIBRARIES", "")
        for framework in ("CoreAudio", "CoreFoundation", "Foundation"):
            self.assertIn(f"-framework {framework}", libraries)
        self.assertIn("libquillcast-core.a", libraries)
        self.assertNotIn("PulseBackend", self.ninja)
        self.assertNotIn("pulse", libraries)
        # The property list goes into __TEXT,__info_plist, and editing it relinks.
        arguments = linker_arguments(variables.get("LINK_FLAGS", ""))
        section = ["-sectcreate", "__TEXT", "__info_plist", INFO_PLIST]
        self.assertTrue(any(arguments[i:i + 4] == section for i in range(len(arguments))), arguments)
        self.assertIn(INFO_PLIST, implicit)

    def test_arc_for_the_objective_c_back_end_only(self):
        _, rule, _, _, variables = self.statement("CoreAudioBackend.mm.o")
        self.assertTrue(rule.startswith("OBJCXX_COMPILER"), rule)
        flags = shlex.split(variables["FLAGS"])
        for flag in ("-fobjc-arc", "-fblocks", "-std=c++20"):
            self.assertIn(flag, flags)
        for output in ("main.cpp.o", "SystemAudioTap.cpp.o", "PCMWriter.cpp.o"):
            _, rule, _, _, variables = self.statement(output)
            self.assertTrue(rule.startswith("CXX_COMPILER"), rule)
            self.assertNotIn("-fobjc-arc", shlex.split(variables["FLAGS"]), output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
