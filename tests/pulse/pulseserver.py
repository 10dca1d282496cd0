"""A private sound server for tests: its own runtime folder and home, null sinks only.

Every client the tests start gets env(), which points it at this server and keeps it from
spawning one of its own.
"""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time


class Sink:
    def __init__(self, name, rate=48000, channels=2, channel_map=None):
        self.name = name
        self.rate = rate
        self.channels = channels
        self.channel_map = channel_map

    def load_arguments(self):
        arguments = (f"sink_name={self.name} rate={self.rate} channels={self.channels} "
                     f"format=float32le")
        if self.channel_map:
            arguments += f" channel_map={self.channel_map}"
        return arguments


class PulseServer:
    """Start with start(), end with stop(); also a context manager."""

    def __init__(self, sinks, default=None, daemon_options=()):
        self.sinks = list(sinks)
        self.default = default or (self.sinks[0].name if self.sinks else None)
        self.daemon_options = list(daemon_options)
        self.folder = None
        self.process = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def socket(self):
        return os.path.join(self.folder, "native")

    def env(self, **extra):
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=self.folder, HOME=self.folder, PULSE_SERVER=f"unix:{self.socket}")
        env.update(extra)
        return env

    def start(self, timeout=30.0):
        self.folder = tempfile.mkdtemp(prefix="qc-pulse-")
        config = os.path.join(self.folder, ".config", "pulse")
        os.makedirs(config)
        with open(os.path.join(config, "client.conf"), "w") as conf:
            conf.write("autospawn = no\n")
        # One rate for everything: the server must not switch a sink's rate to suit a stream.
        rate = self.sinks[0].rate if self.sinks else 48000
        with open(os.path.join(config, "daemon.conf"), "w") as conf:
            conf.write(f"default-sample-rate = {rate}\nalternate-sample-rate = {rate}\n")
            for option in self.daemon_options:
                conf.write(option + "\n")
        script = os.path.join(self.folder, "server.pa")
        with open(script, "w") as pa:
            pa.write(f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n")
            for sink in self.sinks:
                pa.write(f"load-module module-null-sink {sink.load_arguments()}\n")
            if self.default:
                pa.write(f"set-default-sink {self.default}\n")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", script],
            env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the sound server exited with {self.process.returncode}")
            if self.pactl("info", check=False).returncode == 0:
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("the sound server did not answer")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def kill(self):
        """The server goes away abruptly, as a crash would."""
        self.process.kill()
        self.process.wait()

    def pactl(self, *arguments, check=True):
        return subprocess.run(["pactl", *arguments], env=self.env(), capture_output=True, text=True, check=check,
                              timeout=30)

    def module_of(self, sink_name):
        for line in self.pactl("list", "short", "modules").stdout.splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1] == "module-null-sink" and f"sink_name={sink_name} " in fields[2] + " ":
                return fields[0]
        raise LookupError(sink_name)

    def play(self, sink, samples, channels, rate, latency_msec=None):
        """Plays interleaved float samples into a sink and waits until they are played out."""
        command = ["pacat", "--playback", "-d", sink, "--format=float32le", f"--rate={rate}",
                   f"--channels={channels}", "--raw"]
        if latency_msec:
            command.append(f"--latency-msec={latency_msec}")
        subprocess.run(command, input=struct.pack(f"<{len(samples)}f", *samples), env=self.env(), check=True,
                       timeout=60)
