#!/usr/bin/env python3
"""The packages an application ships: made by cpack from the build folder, unpacked into temporary
roots as a user's machine would have them (the .deb with dpkg-deb -x, the tarball with tar), and
run there with the build machine's toolchain folder hidden behind an empty tmpfs in a private
mount namespace, against a private sound server.

usage: test_package.py --cpack CPACK --config CPackConfig.cmake --version X.Y.Z --readme README.md
                       [--carried LIBDIR] [--file PATH]... [--hide DIR]... [--built BUILD_TREE_CAPTURE]
--carried names the package's own library folder, when it carries libdispatch; --file each file
the package holds besides the two programs (relative to the installation prefix).
Exits with 77 (skipped) where no mount namespace can be had.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from captureprocess import Capture, CaptureAssertions
from soundserver import PulseServer, Sink

ARGS = None
FIRST_FRAMES_TIMEOUT = 30  # a null sink nobody records from renders in blocks of up to ~2 s

# Mounts an empty tmpfs over each folder before "--", then runs the rest.
HIDE_SCRIPT = """
while [ "$1" != -- ]; do
  mount -t tmpfs -o mode=755,size=64k quillcast-hidden "$1" || exit 125
  shift
done
shift
exec "$@"
"""


UNSHARE = None  # the unshare command that works here, found by find_unshare()


def hidden(command, hide, unshare=None):
    """`command` in a private mount namespace where every folder of `hide` is empty."""
    if not hide:
        return list(command)
    return [*(unshare or UNSHARE), "sh", "-c", HIDE_SCRIPT, "sh", *hide, "--", *command]


def find_unshare(hide):
    """An unshare command that can mount over `hide` here: as root, or in a user namespace."""
    probe = 'for d; do [ -z "$(ls -A "$d")" ] || exit 1; done'
    for unshare in (["unshare", "--mount", "--propagation", "private"],
                    ["unshare", "--map-root-user", "--mount", "--propagation", "private"]):
        result = subprocess.run(hidden(["sh", "-c", probe, "sh", *hide], hide, unshare), capture_output=True,
                                timeout=60)
        if result.returncode == 0:
            return unshare
    return None


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as file:
                    if file.read(4) == b"\x7fELF":
                        yield path


def run_paths(path):
    """The RPATH and RUNPATH entries of an ELF file, as readelf shows them."""
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    entries = []
    for kind, value in re.findall(r"\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic):
        entries += [(kind, entry) for entry in value.split(":")]
    return entries


class Packages(CaptureAssertions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="qc-package-")
        out = os.path.join(cls.folder.name, "out")
        made = subprocess.run([ARGS.cpack, "--config", ARGS.config, "-B", out], capture_output=True, text=True,
                              timeout=600)
        if made.returncode != 0:
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        cls.debs = glob.glob(os.path.join(out, "*.deb"))
        cls.tarballs = glob.glob(os.path.join(out, "*.tar.gz"))
        cls.roots = {}  # name -> folder holding bin/ of the installed tree
        for deb in cls.debs:
            root = os.path.join(cls.folder.name, "deb-root")
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=60)
            cls.roots["deb"] = os.path.join(root, "usr")
        for tarball in cls.tarballs:
            root = os.path.join(cls.folder.name, "tar-root")
            os.makedirs(root)
            subprocess.run(["tar", "-xzf", tarball, "-C", root], check=True, timeout=60)
            (top,) = os.listdir(root)
            cls.roots["tarball"] = os.path.join(root, top)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_one_of_each_named_with_the_version(self):
        self.assertEqual(len(self.tarballs), 1, self.tarballs)
        self.assertIn(f"-{ARGS.version}-", os.path.basename(self.tarballs[0]))
        if shutil.which("dpkg-shlibdeps"):
            self.assertEqual(len(self.debs), 1, self.debs)
            self.assertIn(f"_{ARGS.version}_", os.path.basename(self.debs[0]))

    def test_deb_metadata(self):
        if not self.debs:
            self.skipTest("no .deb made (no dpkg-shlibdeps)")
        fields = subprocess.run(["dpkg-deb", "-f", self.debs[0], "Package", "Version", "Depends"],
                                capture_output=True, text=True, check=True).stdout
        values = dict(line.split(": ", 1) for line in fields.splitlines())
        self.assertEqual(values["Package"], "quillcast-capture")
        self.assertEqual(values["Version"], ARGS.version)
        depends = {re.sub(r"\s*\(.*\)", "", item).strip() for item in values["Depends"].split(",")}
        # What the helper links at run time, each from the Debian package that has it; nothing else.
        self.assertLessEqual({"libc6", "libpulse0", "libuuid1", "libstdc++6"}, depends, values["Depends"])
        self.assertLessEqual(depends, {"libc6", "libpulse0", "libuuid1", "libstdc++6", "libgcc-s1",
                                       "libblocksruntime0", "libdispatch0"}, values["Depends"])

    def test_installed_files(self):
        for name, root in self.roots.items():
            with self.subTest(name):
                files = sorted(os.path.relpath(os.path.join(folder, file), root)
                               for folder, _, names in os.walk(root) for file in names)
                self.assertEqual(files, sorted(["bin/quillcast-capture", "bin/quillcast-inspect", *ARGS.file]))
                for program in ("quillcast-capture", "quillcast-inspect"):
                    self.assertTrue(os.access(os.path.join(root, "bin", program), os.X_OK), program)

    def test_no_installed_file_points_at_the_build_machine(self):
        for name, root in self.roots.items():
            files = list(elf_files(root))
            self.assertGreaterEqual(len(files), 2)
            for path in files:
                with self.subTest(name, file=os.path.relpath(path, root)):
                    for kind, entry in run_paths(path):
                        self.assertRegex(entry, r"^\$(ORIGIN|\{ORIGIN\})(/|$)", f"{kind} {entry}")
                    with open(path, "rb") as file:
                        data = file.read()
                    for folder in ARGS.hide:
                        self.assertNotIn(os.fsencode(folder.rstrip("/") + "/"), data)

    def test_build_tree_executable_searches_no_current_folder(self):
        # An empty RUNPATH entry is the current folder: a library planted there would be loaded.
        if ARGS.built:
            for kind, entry in run_paths(ARGS.built):
                self.assertNotEqual(entry, "", f"{kind} of {ARGS.built}")

    def test_inspector_links_no_capture_libraries(self):
        for name, root in self.roots.items():
            with self.subTest(name):
                dynamic = subprocess.run(["readelf", "-d", os.path.join(root, "bin", "quillcast-inspect")],
                                         capture_output=True, text=True, check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
                for library in needed:
                    self.assertNotRegex(library, r"dispatch|BlocksRuntime|uuid|pulse")

    def test_versions_agree(self):
        for name, root in self.roots.items():
            with self.subTest(name):
                result = subprocess.run(hidden([os.path.join(root, "bin", "quillcast-inspect"), "--version"],
                                               ARGS.hide), capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"quillcast-inspect {ARGS.version}\n", ""))
        with open(ARGS.readme) as file:
            readme = file.read()
        stated = re.findall(r"[Vv]ersion (\d+\.\d+\.\d+)", readme)
        self.assertTrue(stated, "the README states no version")
        self.assertEqual(set(stated), {ARGS.version})

    def test_helper_runs_with_the_toolchain_hidden(self):
        with PulseServer([Sink("package_sink")]) as server:
            if ARGS.carried and ARGS.hide and ARGS.built:
                # The build tree's own executable finds its libraries only in the toolchain folder:
                # with that hidden it cannot start, so the runs below do not pass by accident.
                result = subprocess.run(hidden([ARGS.built], ARGS.hide), stdin=subprocess.PIPE,
                                        capture_output=True, env=server.env(), timeout=60)
                self.assertEqual(result.returncode, 127, result.stderr)
                self.assertIn(b"libdispatch.so", result.stderr)
            for name, root in self.roots.items():
                with self.subTest(name):
                    self.check_run(os.path.join(root, "bin", "quillcast-capture"), server)

    def check_run(self, executable, server):
        libraries = subprocess.run(hidden(["ldd", executable], ARGS.hide), capture_output=True, text=True,
                                   timeout=60).stdout
        self.assertNotIn("not found", libraries)
        if ARGS.carried:
            carried = os.path.join(os.path.dirname(os.path.dirname(executable)), ARGS.carried)
            for library in ("libdispatch.so", "libBlocksRuntime.so"):
                (line,) = [line for line in libraries.splitlines() if library in line]
                resolved = line.split("=> ")[1].split(" (")[0]
                self.assertEqual(os.path.realpath(resolved), os.path.realpath(os.path.join(carried, library)))

        with Capture(hidden([executable], ARGS.hide), server.env()) as run:
            self.assertTrue(run.wait_for_frames(3, FIRST_FRAMES_TIMEOUT), run.state())
            self.assertEqual({rate for rate, _, _ in run.frames}, {48000})
            run.signal(signal.SIGTERM)
            self.assertQuiet(run.wait(30), cut_tail_allowed=True)


def main():
    global ARGS, UNSHARE
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--carried")
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--built")
    ARGS, rest = parser.parse_known_args()
    ARGS.hide = [folder for folder in dict.fromkeys(ARGS.hide) if folder and os.path.isdir(folder)]
    if ARGS.hide:
        UNSHARE = find_unshare(ARGS.hide)
        if not UNSHARE:
            print(f"skipped: no private mount namespace here to hide {', '.join(ARGS.hide)} "
                  "(needs root, or unprivileged user namespaces)")
            sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
