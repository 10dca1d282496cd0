"""Runs quillcast-capture (or its test build) the way a parent does: started with pipes, its frames
read in a thread as they come, stopped by closing standard input or by a signal, and judged by how
it ended: exit status, standard output, standard error.

    with Capture([executable], env=server.env()) as run:
        run.wait_for_frames(3, timeout)      # True once 3 whole frames have come while it runs
        ended = run.stop(timeout)            # Exit(status, out, err); status None: killed at the deadline

The shared test modules are found through PYTHONPATH (ctest sets it to this folder)."""

import array
import atexit
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from typing import NamedTuple, Optional

from framestream import HEADER, FrameError, decode_frames, parse_header, samples_of

QUIET_STOP_SIGNALS = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))

# The sanitizer builds set QC_SANITIZE for their tests ("thread", "address,undefined"); empty otherwise.
SANITIZER = os.environ.get("QC_SANITIZE", "")
# The first line of a sanitizer's report.
_SANITIZER_REPORT = re.compile(rb"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|\S+: runtime error: )", re.M)
_reports = []


def _fail_on_reports():
    """A sanitizer report in any run fails the test, whatever it judged of that run's ending: a
    run it killed, or one whose status it did not look at, may have made one."""
    if _reports:
        sys.stdout.flush()
        sys.stderr.write(f"{len(_reports)} sanitizer report(s) in the runs of {sys.argv[0]}\n")
        sys.stderr.flush()
        os._exit(1)


atexit.register(_fail_on_reports)


class Exit(NamedTuple):
    """How a run ended: its status (None when it was still going at the deadline and was killed),
    all it wrote on standard output (empty unless that was a pipe) and on standard error."""

    status: Optional[int]
    out: bytes
    err: bytes

    @property
    def report_lines(self):
        return self.err.decode().splitlines()


def fake_environment(script=""):
    """The environment of the test build, its fake back end scripted by `script` (QC_FAKE)."""
    return dict(os.environ, QC_FAKE=script)


def closing(descriptors, command):
    """`command` run with some of its standard descriptors closed."""
    closes = " ".join(f"{fd}>&-" for fd in descriptors)
    return ["/bin/sh", "-c", f'exec "$0" "$@" {closes}'] + command


def _without_exit_delay(env):
    # ThreadSanitizer otherwise waits a second at exit, which would hide a slow stop.
    env = dict(os.environ if env is None else env)
    tsan = env.get("TSAN_OPTIONS", "")
    if "atexit_sleep_ms" not in tsan:
        env["TSAN_OPTIONS"] = f"{tsan}:atexit_sleep_ms=0" if tsan else "atexit_sleep_ms=0"
    return env


def _ps(pid, fields):
    """ps output for one process (where there is no /proc), without its header."""
    return subprocess.run(["ps", "-o", fields, "-p", str(pid)], capture_output=True, text=True).stdout


def signal_masks(pid):
    """The blocked, ignored and caught signal sets of a process, or None once it is gone. From
    /proc on Linux, from ps elsewhere (macOS: hexadecimal sets, one bit per signal)."""
    if os.path.exists("/proc/self/status"):
        try:
            with open(f"/proc/{pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except (FileNotFoundError, ProcessLookupError):
            return None
        return [int(fields.get(name, "0"), 16) for name in ("SigBlk", "SigIgn", "SigCgt")]
    words = _ps(pid, "sigmask=,sigignore=,sigcatch=").split()
    return [int(word, 16) for word in words] if len(words) == 3 else None


class Descriptor(NamedTuple):
    """One open descriptor of a process: what it is open on (a path; "pipe" for a pipe), the pipe's
    identity where it is one (`node`: its inode, where the system gives pipes one; `end` and `peer`:
    the addresses of this end and the other, as lsof shows them on macOS), and whether it is closed
    on exec (None where the system does not say)."""

    name: str
    close_on_exec: Optional[bool]
    node: Optional[str] = None
    end: Optional[str] = None
    peer: Optional[str] = None

    def same_pipe(self, other):
        """Whether the two are ends of one pipe (or the same end)."""
        if self.name != "pipe" or other.name != "pipe":
            return False
        if self.node is not None or other.node is not None:
            return self.node == other.node
        return bool({self.end, self.peer} & {other.end, other.peer} - {None})


def descriptors(pid):
    """The open descriptors of a process, {number: Descriptor}: from /proc where there is one, from
    lsof elsewhere (macOS)."""
    if os.path.isdir("/proc/self/fd"):
        found = {}
        for entry in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{entry}")
                with open(f"/proc/{pid}/fdinfo/{entry}") as info:
                    flags = int(next(line for line in info if line.startswith("flags:")).split()[1], 8)
            except FileNotFoundError:
                continue  # closed meanwhile
            pipe = re.fullmatch(r"pipe:\[(\d+)\]", target)
            found[int(entry)] = Descriptor("pipe" if pipe else target, bool(flags & os.O_CLOEXEC),
                                           node=pipe.group(1) if pipe else None)
        return found
    return _lsof_descriptors(pid)


def _lsof_descriptors(pid):
    # -F: one field a line, led by its letter (f descriptor, t type, d device, i node, n name,
    # G the flags: by name, CX for close-on-exec, as +fg asks).
    listing = subprocess.run(["lsof", "-w", "-n", "-P", "-a", "-p", str(pid), "-d", "0-65535", "-F", "ftdinG", "+fg"],
                             capture_output=True, text=True).stdout
    records, fields = [], None
    for line in listing.splitlines():
        if line[:1] == "f":
            fields = {}
            records.append(fields)
        if fields is not None and line[:1]:
            fields[line[0]] = line[1:]
    shows_close_on_exec = _lsof_shows_close_on_exec()
    found = {}
    for fields in records:
        if not fields["f"].isdigit():
            continue  # cwd, txt and the like
        name = fields.get("n", "")
        close_on_exec = ("CX" in fields.get("G", "").split(",")) if shows_close_on_exec else None
        if fields.get("t") not in ("FIFO", "PIPE") or name.startswith("/"):
            found[int(fields["f"])] = Descriptor(name, close_on_exec)
        elif name.startswith("->"):  # macOS: this end's address as the device, the other end's as the name
            found[int(fields["f"])] = Descriptor("pipe", close_on_exec, end=fields.get("d"), peer=name[2:])
        else:  # Linux: "pipe", and the inode both ends share
            found[int(fields["f"])] = Descriptor("pipe", close_on_exec, node=fields.get("i"))
    return found


_lsof_says_close_on_exec = None


def _lsof_shows_close_on_exec():
    """Whether lsof shows CX on a descriptor known to be closed on exec (one of this process's)."""
    global _lsof_says_close_on_exec
    if _lsof_says_close_on_exec is None:
        read, write = os.pipe()  # both closed on exec, as Python makes them
        try:
            listing = subprocess.run(["lsof", "-w", "-a", "-p", str(os.getpid()), "-d", str(read), "-F", "fG", "+fg"],
                                     capture_output=True, text=True).stdout
        finally:
            os.close(read)
            os.close(write)
        _lsof_says_close_on_exec = any(line[:1] == "G" and "CX" in line[1:].split(",") for line in listing.splitlines())
    return _lsof_says_close_on_exec


class Capture:
    """One run. Standard output, when it is a pipe, is read by a thread into `out` and parsed into
    `frames`, (rate, sequence, samples) each, as whole frames arrive; `on_frame` is called with each
    from that thread. The first malformed header is kept in `damage` and ends the parsing, not the
    reading. Standard error is collected by a thread too, so the run never stalls on a full pipe.
    `read_limit` closes standard output once that many bytes have come; `closed` starts the
    command with those descriptors closed; `preexec_fn` runs in the child before it (limits)."""

    def __init__(self, command, env=None, stdin=subprocess.PIPE, stdout=subprocess.PIPE, closed=(),
                 read_limit=None, on_frame=None, preexec_fn=None):
        command = [command] if isinstance(command, (str, bytes, os.PathLike)) else list(command)
        if closed:
            command = closing(closed, command)
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                     env=_without_exit_delay(env), preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        self.out, self.err = bytearray(), bytearray()
        self.frames = []
        self.damage = None
        self.out_ended = False
        self.changed = threading.Condition()
        self._on_frame = on_frame
        self._reading = threading.Event()
        self._reading.set()
        self._parsed = 0
        self._readers = [threading.Thread(target=self._collect, args=(self.proc.stderr, self.err, None))]
        if self.proc.stdout:
            self._readers.append(threading.Thread(target=self._collect, args=(self.proc.stdout, self.out, read_limit)))
        for reader in self._readers:
            reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _collect(self, pipe, into, limit):
        """Reads until end of file, or closes the pipe once `limit` bytes have come."""
        while limit is None or len(into) < limit:
            if into is self.out:
                self._reading.wait()
            chunk = os.read(pipe.fileno(), 65536 if limit is None else min(65536, limit - len(into)))
            if not chunk:
                break
            with self.changed:
                into += chunk
                new = self._parse() if into is self.out else []
                self.changed.notify_all()
            for frame in new if self._on_frame else ():
                self._on_frame(frame)
        pipe.close()
        with self.changed:
            self.out_ended |= into is self.out
            self.changed.notify_all()

    def _parse(self):
        """Parses the whole frames that have come since the last call; returns them."""
        new = []
        while self.damage is None and len(self.out) - self._parsed >= HEADER.size:
            at = self._parsed
            try:
                rate, count, sequence = parse_header(self.out, at, len(self.frames))
            except FrameError as error:
                self.damage = str(error)
                break
            end = at + HEADER.size + 4 * count
            if end > len(self.out):
                break
            new.append((rate, sequence, samples_of(self.out[at + HEADER.size:end])))
            self.frames.append(new[-1])
            self._parsed = end
        return new

    def wait_for_frames(self, count, timeout=20):
        """Waits until `count` whole frames have come while the run goes on; False if it ended (or
        its stream did, or was damaged) first, or time ran out."""
        def settled():
            return (len(self.frames) >= count or self.damage is not None or self.out_ended
                    or self.proc.poll() is not None)
        with self.changed:
            self.changed.wait_for(settled, timeout)
            return len(self.frames) >= count and self.proc.poll() is None

    def samples(self):
        """The samples of every whole frame so far, joined."""
        with self.changed:
            joined = array.array("f")
            for _, _, samples in self.frames:
                joined.extend(samples)
            return joined

    def state(self):
        """What the run has done so far, for a failure message."""
        with self.changed:
            return (f"{len(self.frames)} frames, status {self.proc.poll()}, damage {self.damage}, "
                    f"stderr {bytes(self.err)!r}")

    def pause_reading(self):
        """Stops reading standard output (after the read under way), as a stalled parent would."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def wait_until_signals_are_safe(self, timeout=20):
        """Waits until SIGTERM and SIGINT can no longer take their default action: blocked on the
        main thread (from the first line of main, on Linux), ignored (on macOS, until the signal
        sources are armed) or caught."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            masks = signal_masks(self.pid)
            if masks is None:
                return False
            if any(mask & QUIET_STOP_SIGNALS == QUIET_STOP_SIGNALS for mask in masks):
                return True
            time.sleep(0.0005)
        return False

    def signal(self, number):
        self.proc.send_signal(number)

    def close_stdin(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def stop(self, timeout):
        """Ends the run the parent's way, by closing standard input, and waits for it."""
        self.close_stdin()
        return self.wait(timeout)

    def wait(self, timeout):
        """Waits for the run to end by itself and for its pipes to be read to their end. A run
        still going after `timeout` seconds is killed, and its status is None."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self.close_stdin()
        self._reading.set()
        for reader in self._readers:
            reader.join()
        if _SANITIZER_REPORT.search(self.err) and self.pid not in _reports:
            _reports.append(self.pid)
            sys.stderr.write(f"sanitizer report in run {self.pid}:\n{self.err.decode(errors='replace')}\n")
        return Exit(status, bytes(self.out), bytes(self.err))

    def close(self):
        """Kills the run if it is still going; for clean-ups."""
        self.wait(0)

    def cpu_seconds(self):
        if os.path.exists("/proc/self/stat"):
            with open(f"/proc/{self.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        # [[days-]hours:]minutes:seconds, as ps prints it.
        text = _ps(self.pid, "time=").strip()
        days, _, clock = text.rpartition("-")
        seconds = 0.0
        for part in clock.split(":"):
            seconds = seconds * 60 + float(part)
        return seconds + 86400 * int(days or 0)

    def memory_kib(self):
        """The resident set and its peak (VmRSS, VmHWM), in KiB. Where there is no /proc, the resident
        set alone, from ps (no ps gives another process's peak)."""
        fields = {}
        if not os.path.exists("/proc/self/status"):
            rss = _ps(self.pid, "rss=").strip()
            return {"VmRSS": int(rss)} if rss else {}
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0])
        return fields


class CaptureAssertions:
    """Judging an Exit, for unittest.TestCase classes that mix this in."""

    def assertQuiet(self, ended, cut_tail_allowed=False):
        """Exit status 0, nothing on standard error, whole valid frames (the last may be cut short
        when allowed)."""
        self.assertEqual((ended.status, ended.err), (0, b""))
        decode_frames(ended.out, cut_tail_allowed)

    def assertReported(self, ended, expected, cut_tail_allowed=False):
        """Exit status 1, one report line with exactly the expected members, whole valid frames."""
        self.assertEqual(ended.status, 1, ended.err)
        self.assertTrue(ended.err.endswith(b"\n") and ended.err.count(b"\n") == 1, ended.err)
        self.assertEqual(json.loads(ended.err), expected)
        decode_frames(ended.out, cut_tail_allowed)
