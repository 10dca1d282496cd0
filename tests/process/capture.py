"""Drives one run of the capture executable's test build (fake back end, scripted through the
QC_FAKE environment variable) with real pipes, and reads what it leaves behind."""
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from framestream import decode_frames  # noqa: E402,F401 (the process tests take it from here)

QUIET_STOP_SIGNALS = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))


def ps(pid, fields):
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
    words = ps(pid, "sigmask=,sigignore=,sigcatch=").split()
    return [int(word, 16) for word in words] if len(words) == 3 else None


def closing(descriptors, command):
    """`command` run with some of its standard descriptors closed."""
    closes = " ".join(f"{fd}>&-" for fd in descriptors)
    return ["/bin/sh", "-c", f'exec "$0" "$@" {closes}'] + command


def environment(script):
    env = dict(os.environ, QC_FAKE=script)
    # ThreadSanitizer otherwise waits a second at exit, which would hide a slow stop.
    tsan = env.get("TSAN_OPTIONS", "")
    if "atexit_sleep_ms" not in tsan:
        env["TSAN_OPTIONS"] = f"{tsan}:atexit_sleep_ms=0" if tsan else "atexit_sleep_ms=0"
    return env


class Capture:
    """One run of the executable. Standard output and standard error, when they are pipes, are
    collected by threads, so the run never stalls on a full pipe."""

    def __init__(self, executable, script="", stdin=subprocess.PIPE, stdout=subprocess.PIPE, closed=(),
                 read_limit=None, preexec_fn=None):
        command = closing(closed, [executable]) if closed else [executable]
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                     env=environment(script), preexec_fn=preexec_fn)
        self.out, self.err = bytearray(), bytearray()
        self.out_ended = False
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(self.proc.stderr, self.err, None))]
        if self.proc.stdout:
            self.readers.append(threading.Thread(target=self._collect, args=(self.proc.stdout, self.out, read_limit)))
        for reader in self.readers:
            reader.start()

    def _collect(self, pipe, into, limit):
        """Reads until end of file, or closes the pipe once `limit` bytes have come."""
        while limit is None or len(into) < limit:
            chunk = os.read(pipe.fileno(), 65536 if limit is None else min(65536, limit - len(into)))
            if not chunk:
                break
            with self.changed:
                into += chunk
                self.changed.notify_all()
        pipe.close()
        with self.changed:
            self.out_ended |= into is self.out
            self.changed.notify_all()

    def wait_for_frames(self, count, timeout=20):
        """Waits until `count` whole frames have come; False if the run ended or time ran out."""
        def enough():
            return (len(decode_frames(bytes(self.out), cut_tail_allowed=True)) >= count or self.out_ended
                    or self.proc.poll() is not None)
        with self.changed:
            self.changed.wait_for(enough, timeout)
        return self.proc.poll() is None and len(decode_frames(bytes(self.out), cut_tail_allowed=True)) >= count

    def wait_until_signals_are_safe(self, timeout=20):
        """Waits until SIGTERM and SIGINT can no longer take their default action: blocked on the
        main thread (from the first line of main, on Linux), ignored (on macOS, until the signal
        sources are armed) or caught."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            masks = signal_masks(self.proc.pid)
            if masks is None:
                return False
            if any(mask & QUIET_STOP_SIGNALS == QUIET_STOP_SIGNALS for mask in masks):
                return True
            time.sleep(0.0005)
        return False

    def signal(self, number):
        self.proc.send_signal(number)

    def close_stdin(self):
        self.proc.stdin.close()

    def cpu_seconds(self):
        if os.path.exists("/proc/self/stat"):
            with open(f"/proc/{self.proc.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        # [[days-]hours:]minutes:seconds, as ps prints it.
        text = ps(self.proc.pid, "time=").strip()
        days, _, clock = text.rpartition("-")
        seconds = 0.0
        for part in clock.split(":"):
            seconds = seconds * 60 + float(part)
        return seconds + 86400 * int(days or 0)

    def finish(self, timeout):
        """Waits for the exit: (status, standard output, standard error). A run still going after
        `timeout` seconds is killed and reported as status None."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        for reader in self.readers:
            reader.join()
        return status, bytes(self.out), bytes(self.err)
