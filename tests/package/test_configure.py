#!/usr/bin/env python3
"""Configuring the project: which libdispatch it takes (a system one that has what the code uses,
before the Swift toolchain's), and the clear stops when the compiler has no blocks or no
libdispatch is anywhere. Each case configures a fresh folder; nothing is built.

usage: test_configure.py <cmake> <clang++ that has blocks> <the toolchain's libdispatch folder or "">
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE, CLANG, TOOLCHAIN_LIBS = sys.argv[1:4] if len(sys.argv) >= 4 else ("cmake", "clang++", "")


def configure(folder, *options, cxx=None, path=None):
    env = dict(os.environ)
    env.pop("CXX", None)
    if cxx:
        env["CXX"] = cxx
    if path is not None:
        env["PATH"] = path
    return subprocess.run(
        [CMAKE, "-S", ROOT, "-B", os.path.join(folder, "build"), "-G", "Ninja", "-DQC_TESTS=OFF",
         "-DQC_BENCHMARKS=OFF", *options],
        capture_output=True, text=True, env=env, timeout=300)


def path_without_swiftc():
    return os.pathsep.join(d for d in os.environ["PATH"].split(os.pathsep)
                           if d and not os.path.exists(os.path.join(d, "swiftc")))


def system_prefix(folder, drop=None):
    """A prefix laid out as a system install of libdispatch, made of the toolchain's own files;
    `drop` removes one declaration from its headers, as an older libdispatch would lack it."""
    resource = os.path.dirname(TOOLCHAIN_LIBS)  # .../usr/lib/swift
    prefix = os.path.join(folder, "prefix")
    os.makedirs(os.path.join(prefix, "lib"))
    include = os.path.join(prefix, "include")
    if drop:
        shutil.copytree(os.path.join(resource, "dispatch"), os.path.join(include, "dispatch"))
        queue = os.path.join(include, "dispatch", "queue.h")
        with open(queue) as file:
            text = file.read()
        assert drop in text, drop
        with open(queue, "w") as file:
            file.write(text.replace(drop, "qc_absent_" + drop))
    else:
        os.makedirs(include)
        os.symlink(os.path.join(resource, "dispatch"), os.path.join(include, "dispatch"))
    os.symlink(os.path.join(resource, "os"), os.path.join(include, "os"))
    os.symlink(os.path.join(resource, "Block", "Block.h"), os.path.join(include, "Block.h"))
    for library in ("libdispatch.so", "libBlocksRuntime.so"):
        os.symlink(os.path.join(TOOLCHAIN_LIBS, library), os.path.join(prefix, "lib", library))
    return prefix


def chosen(result):
    lines = [line for line in result.stdout.splitlines() if line.startswith("-- libdispatch: ")]
    return lines[-1][len("-- libdispatch: "):] if lines else None


class ConfigureTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qc-configure-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    @unittest.skipUnless(shutil.which("g++"), "needs g++")
    def test_a_compiler_without_blocks_is_refused_at_configure_time(self):
        result = configure(self.folder, cxx="g++")
        self.assertNotEqual(result.returncode, 0)
        message = " ".join(result.stderr.split())  # CMake wraps long messages
        self.assertIn("cannot compile blocks (-fblocks)", message)
        self.assertIn("clang 14 or later", message)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "build", "build.ninja")))

    @unittest.skipUnless(TOOLCHAIN_LIBS, "libdispatch does not come from a Swift toolchain here")
    def test_a_system_libdispatch_comes_first_if_it_has_what_the_code_uses(self):
        cases = [
            # (declaration the "system" copy lacks, expected choice)
            (None, "system"),
            ("dispatch_assert_queue_not", "toolchain"),
            ("dispatch_queue_attr_make_with_qos_class", "toolchain"),
        ]
        for drop, expected in cases:
            with self.subTest(lacking=drop):
                folder = tempfile.mkdtemp(dir=self.folder)
                prefix = system_prefix(folder, drop)
                result = configure(folder, f"-DCMAKE_PREFIX_PATH={prefix}", cxx=CLANG)
                self.assertEqual(result.returncode, 0, result.stderr)
                if expected == "system":
                    self.assertEqual(chosen(result), f"{prefix}/lib/libdispatch.so (system)")
                else:
                    self.assertEqual(chosen(result), f"{TOOLCHAIN_LIBS}/libdispatch.so (toolchain)")

    def test_no_libdispatch_anywhere_stops_with_what_to_install(self):
        if shutil.which("swiftc", path=path_without_swiftc()) or configure_finds_system(self.folder):
            self.skipTest("a system libdispatch is installed here")
        result = configure(self.folder, "-DQC_SWIFT_ROOT=/nonexistent-swift", cxx=CLANG, path=path_without_swiftc())
        self.assertNotEqual(result.returncode, 0)
        for words in ("libdispatch was not found", "no swiftc on PATH or in /nonexistent-swift/usr/bin",
                      "libblocksruntime-dev", "https://www.swift.org/install/linux/",
                      "/nonexistent-swift/usr/bin/swiftc"):
            self.assertIn(words, " ".join(result.stderr.split()))


def configure_finds_system(folder):
    """Whether this machine has a system libdispatch (then the toolchain is never asked)."""
    for include in ("/usr/include", "/usr/local/include"):
        if os.path.exists(os.path.join(include, "dispatch", "dispatch.h")):
            return True
    return False


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
