#!/usr/bin/env python3
"""macos/first-run.sh --dry-run, off a Mac, with stand-ins for the macOS tools on PATH and the test
build of the capture (over the scripted fake) in place of the product: one line per step in a
block to paste, no user, computer or device names in it, and no step run without the permission.

Usage: test_first_run.py CAPTURE_TEST_EXECUTABLE INSPECT_EXECUTABLE [unittest arguments]"""

import os
import plistlib
import re
import subprocess
import sys
import tempfile
import unittest

from test_macos_bundle import ENTITLEMENTS, FAKE_CODESIGN, INFO_PLIST, MACOS, load_xml_plist, signature_details

FIRST_RUN = os.path.join(MACOS, "first-run.sh")
CAPTURE = INSPECT = None

# Names that must not reach the report: a person's name in the user's full name, the Mac's name and
# an audio device's.
PERSON = "Ottilie"
USER = "ottie"


def hex_dump(data, words):
    """otool -s's dump: 16 bytes a line after the address, as bytes (x86-64) or as little-endian
    32-bit words (arm64)."""
    lines = []
    for at in range(0, len(data), 16):
        row = data[at:at + 16]
        if words:
            row += b"\0" * (-len(row) % 4)
            cells = [row[i:i + 4][::-1].hex() for i in range(0, len(row), 4)]
        else:
            cells = [f"{byte:02x}" for byte in row]
        lines.append(f"{0x100008000 + at:016x}\t{' '.join(cells)} ")
    return "\n".join(lines) + "\n"


STANDINS = {
    "sw_vers": 'case "$1" in -productVersion) echo 15.3.1 ;; -buildVersion) echo 24D70 ;; esac',
    "sysctl": 'case "$2" in hw.model) echo Mac14,2 ;; sysctl.proc_translated) echo 0 ;; *) exit 1 ;; esac',
    "scutil": f'echo "{PERSON}\'s MacBook Air"',
    "id": f'[[ "$1" == -F ]] && {{ echo "{PERSON} Example"; exit; }}; [[ "$1" == -un ]] && {{ echo {USER}; exit; }}; exec /usr/bin/id "$@"',
    "system_profiler": f"""cat <<'TEXT'
Audio:

    Devices:

        {PERSON}'s AirPods Pro:

          Default Output Device: Yes
          Default System Output Device: Yes
          Manufacturer: Apple Inc.
          Output Channels: 2
          Current SampleRate: 48000
          Transport: Bluetooth
          Output Source: {PERSON}'s AirPods Pro

        MacBook Air Microphone:

          Default Input Device: Yes
          Input Channels: 1
          Current SampleRate: 48000
          Transport: Built-in
TEXT""",
    # The build: configuring makes the folder, building puts the two programs in it.
    "cmake": f"""case "$1" in
  --build) ln -sf "$QC_STANDIN_CAPTURE" "$2/quillcast-capture"; ln -sf "$QC_STANDIN_INSPECT" "$2/quillcast-inspect" ;;
  *) if [[ "$QC_STANDIN_CMAKE" == fails ]]; then
       echo "CMake Error at $HOME/src/CMakeLists.txt:3 (project): no compiler found on {PERSON}'s MacBook Air" >&2; exit 1
     fi
     [[ "$QC_STANDIN_CMAKE" != no-gtest || "$*" == *-DQC_TESTS=OFF* ]] || {{ echo "Could NOT find GTest" >&2; exit 1; }}
     while [[ $# -gt 0 ]]; do [[ "$1" == -B ]] && mkdir -p "$2"; shift; done ;;
esac""",
    "ctest": """cat <<'TEXT'
 1/3 Test #1: macos_bundle .....................   Passed    0.20 sec
 2/3 Test #2: e2e_process ......................***Failed   15.00 sec
 3/3 Test #3: macos_build ......................***Skipped   0.01 sec

67% tests passed, 1 tests failed out of 3

The following tests FAILED:
	  2 - e2e_process (Failed)
TEXT""",
    "lipo": 'echo "x86_64 arm64"',
    "otool": """if [[ "$*" == *__info_plist* && "$*" != *" -l "* ]]; then
  echo "$QC_STANDIN_EXECUTABLE:"; echo "Contents of (__TEXT,__info_plist) section"
  [[ "$2" == arm64 ]] && cat "$QC_STANDIN_PLIST_WORDS" || cat "$QC_STANDIN_PLIST_BYTES"
else
  printf 'Load command 9\\n      cmd LC_BUILD_VERSION\\n  cmdsize 32\\n platform 1\\n    minos 14.2\\n      sdk 15.2\\n   ntools 1\\n'
  printf 'Section\\n  sectname __info_plist\\n   segname __TEXT\\n'
fi""",
    "codesign": FAKE_CODESIGN.split("\n", 1)[1],
    # The probe: a script in place of the program it would build.
    "clang++": """while [[ $# -gt 0 && "$1" != -o ]]; do shift; done
cat >"$2" <<'PROBE'
#!/usr/bin/env bash
[[ "$1" == players && $# -eq 3 ]] || exit 2
echo "'piro' 1; 'pdv#' global: 1 device, the default output among them; output: status 'who?'; input: 0 devices, not the default output"
echo "'piro' 1; 'pdv#' global: 1 device, the default output among them; output: status 'who?'; input: 0 devices, not the default output"
echo "'gone' on the default output: 1"
PROBE
chmod +x "$2"
""",
    "afplay": "sleep 0.2",
    "osascript": "true",
}


class FirstRunTest(unittest.TestCase):
    # Each case's dry run: the QC_FAKE script of the capture, and what the stand-in cmake does.
    RUNS = {
        "healthy": ("", ""),
        "no GoogleTest": ("", "no-gtest"),
        "configuring fails": ("", "fails"),
        # No delivery at all: what a Mac gives while the prompt is unanswered, or zeros when refused.
        "silence": ("audio=0", ""),
    }

    @classmethod
    def setUpClass(cls):
        # The runs mostly wait: side by side, they take as long as the longest.
        cls.folder = tempfile.mkdtemp(prefix=f"first-run-{USER}-")
        cls.runs = {name: cls.start(os.path.join(cls.folder, str(n)), *case)
                    for n, (name, case) in enumerate(cls.RUNS.items())}
        cls.results = {}
        for name, run in cls.runs.items():
            out, err = run.communicate(timeout=240)
            cls.results[name] = subprocess.CompletedProcess(run.args, run.returncode, out, err)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder])

    @staticmethod
    def start(folder, fake, cmake):
        tools = os.path.join(folder, "bin")
        os.makedirs(tools)
        for name, text in STANDINS.items():
            with open(os.path.join(tools, name), "w") as file:
                file.write("#!/usr/bin/env bash\n" + text + "\n")
            os.chmod(os.path.join(tools, name), 0o755)
        build = os.path.join(folder, "build")
        paths = {name: os.path.join(folder, name) for name in ("details", "entitlements", "log", "bytes", "words")}
        with open(paths["details"], "w") as file:
            file.write(signature_details(load_xml_plist(INFO_PLIST)["CFBundleIdentifier"], timestamp=False,
                                         adhoc=True))
        with open(paths["entitlements"], "wb") as file:
            file.write(plistlib.dumps(load_xml_plist(ENTITLEMENTS), fmt=plistlib.FMT_XML))
        with open(INFO_PLIST, "rb") as file:
            plist = file.read()
        for name, words in (("bytes", False), ("words", True)):
            with open(paths[name], "w") as file:
                file.write(hex_dump(plist, words))
        open(paths["log"], "w").close()
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], USER=USER, HOME=folder,
                   QC_FAKE=fake, QC_STANDIN_CAPTURE=CAPTURE, QC_STANDIN_INSPECT=INSPECT, QC_STANDIN_CMAKE=cmake,
                   QC_STANDIN_EXECUTABLE=os.path.join(build, "quillcast-capture"),
                   QC_STANDIN_PLIST_BYTES=paths["bytes"], QC_STANDIN_PLIST_WORDS=paths["words"],
                   QC_FAKE_LOG=paths["log"], QC_FAKE_DETAILS=paths["details"],
                   QC_FAKE_ENTITLEMENTS=paths["entitlements"])
        return subprocess.Popen(["bash", FIRST_RUN, "--dry-run", "--build", build], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def block(self, result):
        """The numbered lines of the block to paste, which must be all of standard output."""
        lines = result.stdout.splitlines()
        self.assertEqual((lines[0], lines[-1]), ("```text", "```"), result.stdout)
        steps = [line for line in lines[1:-1] if re.match(r"^\d\d ", line)]
        self.assertEqual([int(line[:2]) for line in steps], list(range(1, len(steps) + 1)), steps)
        self.assertIn("Steps that need a person", result.stdout)
        # No names: neither the user's (nor the home folder, which holds it), the Mac's nor a device's.
        for name in (PERSON, USER, self.folder):
            self.assertNotIn(name.lower(), result.stdout.lower())
        return {re.match(r"^\d\d (.*?): ", line).group(1): line for line in steps}

    def test_every_step_has_its_line(self):
        result = self.results["healthy"]
        self.assertEqual(result.returncode, 0, result.stderr)
        named = self.block(result)
        expected = {
            "capture allowed": r"yes, a played tone came back at -12\.0 dBFS",
            "system": r"macOS 15\.3\.1 \(24D70\), model Mac14,2",
            "build and test": r"67% tests passed, 1 tests failed out of 3, 1 not run or skipped; failed: e2e_process$",
            "slices and minimum system": r"quillcast-capture: x86_64 arm64 \(minos: x86_64 14\.2, arm64 14\.2\)",
            "embedded property list": r"x86_64: 3 keys, .*the same as macos/Info\.plist; arm64: 3 keys, .*the same",
            "ad hoc signing": r"signed; hardened runtime",
            "capture while a file plays": r"status 0; stopped by SIGTERM .*; report none; first frame at .*"
                                          r"48000 Hz in the headers, measured .*peak -12\.0 dBFS.*dropped 0",
            "idle start stopped by SIGTERM": r"status 0; stopped by SIGTERM at 1 s in \d\.\d{3} s",
            "idle start stopped by end of input": r"status 0; stopped by end of input at 1 s in \d\.\d{3} s",
            "SIGSTOP for 1 s while a file plays": r"status 0; .*dropped \d+",
            "2 s idle, then a sound": r"dropped 0",
            "a silent stream from the start for 3 s, then a sound": r"report none",
            "five alert sounds 1 s apart while idle": r"report none",
            "process properties": r"^\d\d process properties: a player of zeros: 'piro' 1; 'pdv#' global: 1 device, "
                                  r".*output: status 'who\?'.* \| a player of a tone: 'piro' 1; .* \| 'gone' on the default "
                                  r"output: 1$",
            "output device": r"48000 Hz, transport Bluetooth, 2 output channels; the capture's headers said 48000 Hz",
        }
        self.assertEqual(set(named), set(expected), named)
        for name, pattern in expected.items():
            with self.subTest(step=name):
                self.assertRegex(named[name], pattern)

    def test_without_googletest_the_rest_still_runs(self):
        result = self.results["no GoogleTest"]
        self.assertEqual(result.returncode, 0, result.stderr)
        named = self.block(result)
        self.assertRegex(named["build and test"], r"built in \d+ s without the tests: GoogleTest was not found")
        self.assertRegex(named["capture while a file plays"], r"status 0")

    def test_a_failed_build_is_reported_without_names(self):
        # CMake's message carries the home folder and the Mac's name.
        result = self.results["configuring fails"]
        self.assertEqual(result.returncode, 1, result.stderr)
        named = self.block(result)
        self.assertEqual(list(named), ["build"])
        self.assertRegex(named["build"], r"configuring failed: CMake Error at ~/src/CMakeLists\.txt.* on <mac>")

    def test_only_silence_coming_back_stops_before_any_other_step(self):
        result = self.results["silence"]
        self.assertEqual(result.returncode, 1, result.stderr)
        named = self.block(result)
        self.assertEqual(list(named), ["capture allowed"])
        self.assertRegex(named["capture allowed"], r"^01 capture allowed: no: a tone played three times came back as silence")
        self.assertIn("Screen & System Audio Recording", result.stderr)


if __name__ == "__main__":
    CAPTURE, INSPECT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
