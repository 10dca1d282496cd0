#!/usr/bin/env python3
"""The macOS build graph, generated off macOS: CMake is told the target system is Darwin (compiler
checks skipped, nothing is compiled) and the Ninja file it writes is read back.

usage: test_macos_build.py <cmake> <clang++>"""

import os
import platform
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INFO_PLIST = os.path.join(ROOT, "macos", "Info.plist")
CMAKE, COMPILER = sys.argv[1:3] if len(sys.argv) >= 3 else ("cmake", "clang++")

# What tells CMake the target is a Mac: written into a toolchain file (read inside project()) or
# passed on the command line (known before it).
DARWIN = [
    ("CMAKE_SYSTEM_NAME", "Darwin"),
    ("CMAKE_SYSTEM_PROCESSOR", "x86_64"),
    # On a Mac CMake finds the SDK itself; off it, a universal build needs a named one, or CMake
    # stops looking for each architecture's.
    ("CMAKE_OSX_SYSROOT", "macosx"),
    ("CMAKE_CXX_COMPILER", COMPILER),
    ("CMAKE_OBJCXX_COMPILER", COMPILER),
    ("CMAKE_CXX_COMPILER_WORKS", "TRUE"),
    ("CMAKE_OBJCXX_COMPILER_WORKS", "TRUE"),
    ("CMAKE_INSTALL_NAME_TOOL", shutil.which("true") or "true"),
]
TOOLCHAIN = "".join(f'set({name} "{value}")\n' for name, value in DARWIN)
COMMAND_LINE = [f"-D{name}={value}" for name, value in DARWIN]


# A GoogleTest package with nothing behind it, so that the test build's graph can be generated.
GTEST_CONFIG = """\
foreach(name gtest gtest_main)
  add_library(GTest::${name} INTERFACE IMPORTED)
endforeach()
"""


def configure(folder, *arguments, tests=False):
    """Generates the Darwin build in `folder` and returns its Ninja file."""
    binary = os.path.join(folder, "build")
    options = ["-DQC_TESTS=OFF"]
    if tests:
        with open(os.path.join(folder, "GTestConfig.cmake"), "w") as file:
            file.write(GTEST_CONFIG)
        options = ["-DQC_TESTS=ON", f"-DGTest_DIR={folder}"]
    result = subprocess.run(
        [CMAKE, "-S", ROOT, "-B", binary, "-G", "Ninja", *arguments, *options, "-DQC_BENCHMARKS=OFF"],
        capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError("configuring for Darwin failed:\n" + result.stdout + result.stderr)
    with open(os.path.join(binary, "build.ninja")) as file:
        return file.read()


def architectures_and_minimum(flags):
    """The -arch values, and the -mmacosx-version-min value, that compile or link flags give."""
    words = shlex.split(flags)
    architectures = {value for option, value in zip(words, words[1:]) if option == "-arch"}
    minimum = [w[len("-mmacosx-version-min="):] for w in words if w.startswith("-mmacosx-version-min=")]
    return architectures, minimum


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
            file.write(TOOLCHAIN)
        cls.ninja = configure(cls.folder.name, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
        cls.statements = parse_ninja(cls.ninja)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def statement(self, output_name, statements=None):
        found = [s for s in statements or self.statements if any(os.path.basename(o) == output_name for o in s[0])]
        self.assertEqual(len(found), 1, output_name)
        return found[0]

    def test_product_links_process_control_and_the_core_audio_back_end_only(self):
        _, _, inputs, implicit, variables = self.statement("quillcast-capture")
        self.assertEqual(sorted(os.path.basename(i) for i in inputs), ["main.cpp.o"])
        libraries = variables.get("LINK_LIBRARIES", "")
        for framework in ("CoreAudio", "CoreFoundation", "Foundation"):
            self.assertIn(f"-framework {framework}", libraries)
        # The back end is a library of its own, built from the Objective-C++ file alone.
        self.assertIn("libquillcast-coreaudio.a", libraries)
        self.assertIn("libquillcast-core.a", libraries)
        _, _, backend, _, _ = self.statement("libquillcast-coreaudio.a")
        self.assertEqual(sorted(os.path.basename(i) for i in backend), ["CoreAudioBackend.mm.o"])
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

    def test_every_compile_and_the_link_build_both_slices_for_macos_14_2(self):
        # A universal executable: an x86-64 slice and an arm64 one, both for macOS 14.2.
        with tempfile.TemporaryDirectory() as folder:
            graphs = {"toolchain file": self.statements, "command line": parse_ninja(configure(folder, *COMMAND_LINE))}
        for route, statements in graphs.items():
            for output in ("main.cpp.o", "CoreAudioBackend.mm.o", "SystemAudioTap.cpp.o", "PCMWriter.cpp.o",
                           "quillcast-capture", "quillcast-inspect"):
                with self.subTest(route=route, output=output):
                    variables = self.statement(output, statements)[4]
                    flags = variables.get("FLAGS", "") + " " + variables.get("LINK_FLAGS", "")
                    self.assertEqual(architectures_and_minimum(flags), ({"x86_64", "arm64"}, ["14.2"]), flags)

    def test_test_build_leaves_out_what_needs_linux(self):
        # What the macOS workflow configures: the unit and process-level tests, without the
        # GNU-linker wrappers or the pulse back end.
        with tempfile.TemporaryDirectory() as folder:
            ninja = configure(folder, f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(self.folder.name, 'darwin.cmake')}",
                              tests=True)
        statements = parse_ninja(ninja)
        outputs = {os.path.basename(o) for statement in statements for o in statement[0]}
        for target in ("quillcast-capture", "quillcast-capture-test", "test_system_audio_tap", "test_pcm_writer"):
            self.assertIn(target, outputs)
        self.assertNotIn("test_pcm_writer_syscalls", outputs)
        self.assertNotIn("--wrap", ninja)
        self.assertNotIn("PulseBackend", ninja)
        # GoogleTest as the package manager built it has the Mac's own slice only: the tests are
        # built and run for that one, while the product stays universal.
        host = "arm64" if platform.machine().lower() in ("arm64", "aarch64") else "x86_64"
        for output, slices in (("quillcast-capture", {"x86_64", "arm64"}), ("test_pcm_writer", {host}),
                               ("quillcast-capture-test", {host})):
            with self.subTest(output=output):
                links = [s for s in statements if [os.path.basename(o) for o in s[0]] == [output] and s[1].startswith("CXX_EXECUTABLE_LINKER")]
                self.assertEqual(len(links), 1)
                self.assertEqual(architectures_and_minimum(links[0][4].get("FLAGS", "")), (slices, ["14.2"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
