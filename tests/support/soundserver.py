"""Private sound servers for tests: their own runtime folder and home, null sinks only.

PulseServer is PulseAudio; PipeWireServer is PipeWire with its session manager and its pulse
server, on a session bus of its own. Both have the same interface, and make_server() picks one
by name (SERVERS). Every client the tests start gets env(), which points it at the server and
keeps it from spawning one of its own.

As a command, it runs a command against a private server (see main()).
"""

import argparse
import json
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SERVERS = ("pulseaudio", "pipewire")

# The usual 5.1 order, for sinks that must carry positions the server could remix.
SURROUND_51 = "front-left,front-right,front-center,lfe,rear-left,rear-right"


# Channel positions of a natively made PipeWire sink, by channel count.
NATIVE_POSITIONS = {1: "MONO", 2: "FL FR", 6: "FL FR FC LFE RL RR"}


class Sink:
    """A null sink. `native`: on PipeWire, made by PipeWire itself as a session manager makes a sound
    card's sink, not through the pulse protocol; its monitor is then before its volume and mute."""

    def __init__(self, name, rate=48000, channels=2, channel_map=None, native=False):
        self.name = name
        self.rate = rate
        self.channels = channels
        self.channel_map = channel_map
        self.native = native

    def node_arguments(self):
        return (f"{{ factory.name=support.null-audio-sink node.name={self.name} media.class=Audio/Sink "
                f"audio.position=[ {NATIVE_POSITIONS[self.channels]} ] audio.rate={self.rate} object.linger=true }}")

    def load_arguments(self):
        arguments = (f"sink_name={self.name} rate={self.rate} channels={self.channels} "
                     f"format=float32le")
        if self.channel_map:
            arguments += f" channel_map={self.channel_map}"
        return arguments


def make_server(kind, sinks, default=None, rates=None, daemon_options=()):
    """A server of the kind named in SERVERS. `rates` lists the rates it may run sinks at (the
    first is the default; by default only the first sink's); `daemon_options` are extra lines
    for PulseAudio's daemon.conf, which the other kind has no use for."""
    if kind == "pulseaudio":
        return PulseServer(sinks, default, rates, daemon_options)
    if kind == "pipewire":
        return PipeWireServer(sinks, default, rates)
    raise ValueError(f"unknown sound server {kind!r}")


class SoundServer:
    """Start with start(), end with stop(); also a context manager."""

    kind = None

    def __init__(self, sinks, default=None, rates=None):
        self.sinks = list(sinks)
        self.default = default or (self.sinks[0].name if self.sinks else None)
        self.rates = list(rates or [self.sinks[0].rate if self.sinks else 48000])
        self.folder = None
        self.process = None  # the process that serves the pulse protocol

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def socket(self):
        raise NotImplementedError

    def env(self, **extra):
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=self._runtime(), HOME=self.folder,
                   XDG_CONFIG_HOME=os.path.join(self.folder, ".config"), PULSE_SERVER=f"unix:{self.socket}")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update(extra)
        return env

    def _runtime(self):
        return self.folder

    def _make_folder(self):
        self.folder = tempfile.mkdtemp(prefix=f"qc-{self.kind}-")
        config = os.path.join(self.folder, ".config", "pulse")
        os.makedirs(config)
        with open(os.path.join(config, "client.conf"), "w") as conf:
            conf.write("autospawn = no\n")
        return config

    def _log(self):
        """Where the server's processes write what they have to say (shown when start-up fails)."""
        return open(os.path.join(self.folder, "server.log"), "ab")

    def _fail(self, reason):
        """Stops what has started and raises, with what the server wrote."""
        try:
            with open(os.path.join(self.folder, "server.log"), errors="replace") as log:
                said = log.read().strip()
        except OSError:
            said = ""
        self.stop()
        raise RuntimeError(f"{reason}\n{said}" if said else reason)

    def _await_answer(self, deadline, ready=lambda: True):
        while time.monotonic() < deadline:
            if not self.running():
                self._fail(f"the sound server exited with {self.process.returncode}")
            if self.pactl("info", check=False).returncode == 0 and ready():
                return
            time.sleep(0.05)
        self._fail("the sound server did not answer")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        """The server goes away abruptly, as a crash would."""
        self.process.kill()
        self.process.wait()

    def signal(self, number):
        """Sends a signal to the process that serves the pulse protocol (SIGTERM: a shutdown,
        SIGSTOP: a hung server)."""
        self.process.send_signal(number)

    def daemons_named(self):
        """The server's own processes by name, those a test may stop and continue."""
        return {self.kind: self.process}

    def pactl(self, *arguments, check=True):
        return subprocess.run(["pactl", *arguments], env=self.env(), capture_output=True, text=True, check=check,
                              timeout=30)

    def query(self, *arguments):
        """What pactl says, as JSON (its `-f json` format)."""
        return json.loads(self.pactl("-f", "json", *arguments).stdout)

    def sink(self, sink_name):
        """One sink as `pactl -f json list sinks` describes it ("sample_specification", "latency"...)."""
        for sink in self.query("list", "sinks"):
            if sink["name"] == sink_name:
                return sink
        raise LookupError(sink_name)

    def source(self, source_name):
        """One source as `pactl -f json list sources` describes it ("index", "monitor_source"...)."""
        for source in self.query("list", "sources"):
            if source["name"] == source_name:
                return source
        raise LookupError(source_name)

    def source_outputs(self, pid):
        """The record streams a process has on the server now, as `pactl -f json list source-outputs`
        describes them ("source" is the index of the source each records)."""
        return [output for output in self.query("list", "source-outputs")
                if output.get("properties", {}).get("application.process.id") == str(pid)]

    def module_of(self, sink_name):
        """The id of the module that made a sink, as unload-module takes it."""
        return str(self.sink(sink_name)["owner_module"])

    def play(self, sink, samples, channels, rate, latency_msec=None, channel_map=None):
        """Plays interleaved float samples into a sink and waits until they are played out."""
        command = ["pacat", "--playback", "-d", sink, "--format=float32le", f"--rate={rate}",
                   f"--channels={channels}", "--raw"]
        if channel_map:
            command.append(f"--channel-map={channel_map}")
        if latency_msec:
            command.append(f"--latency-msec={latency_msec}")
        subprocess.run(command, input=struct.pack(f"<{len(samples)}f", *samples), env=self.env(), check=True,
                       timeout=60)

    @staticmethod
    def _end(process):
        if process and process.poll() is None:
            try:
                process.send_signal(signal.SIGCONT)  # in case a test left it stopped
                process.terminate()
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def script_arguments(**counts):
    """The arguments of a sound-server script that runs the product many times: its path, the kind
    of server, a seed for its random choices (drawn when not given), and each named count with its
    default, e.g. script_arguments(runs=300). Returns the arguments and a random.Random of the seed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("product")
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    parser.add_argument("--seed", type=int, default=None)
    for name, default in counts.items():
        parser.add_argument(f"--{name}", type=int, default=default)
    arguments = parser.parse_args()
    if arguments.seed is None:
        arguments.seed = random.randrange(1 << 30)
    return arguments, random.Random(arguments.seed)


def conclude(summary, faults):
    """Prints the summary line and each fault, and exits with status 1 if there was any."""
    print(summary)
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


class TonePlayer:
    """An application playing a steady sine, the same in every channel, into a sink (the default
    when none is named). With `seconds` it plays that long from a file, so that nothing of the
    caller's can keep it from its pace; without, a thread feeds it until it is stopped. One second
    holds whole cycles of any whole-hertz tone, so its blocks join seamlessly. `click` adds a
    spike of that value `clicks` times a second, at even spacing, to mark its time line: four samples
    long, so that a server resampling the stream (PipeWire may, under load) cannot flatten it."""

    def __init__(self, server, frequency, amplitude, rate=48000, channels=2, sink=None, latency_msec=200,
                 seconds=None, click=0.0, clicks=2):
        self.server = server
        command = ["pacat", "--playback", "--format=float32le", f"--rate={rate}", f"--channels={channels}", "--raw",
                   f"--latency-msec={latency_msec}"] + (["-d", sink] if sink else [])
        if amplitude == 0:
            # Silence comes from the system, for as long as it plays.
            with open("/dev/zero", "rb") as zeros:
                self.process = self._start(command, zeros)
            return
        values = [amplitude * math.sin(2 * math.pi * frequency * i / rate) for i in range(rate)]
        for i in range(0, rate, rate // clicks) if click else ():
            for j in range(4):
                values[i + j] += click
        self.block = struct.pack(f"<{rate * channels}f", *[x for x in values for _ in range(channels)])
        if seconds is None:
            self.process = self._start(command, subprocess.PIPE)
            threading.Thread(target=self._feed, daemon=True).start()
            return
        with tempfile.TemporaryFile() as played:
            played.write(self.block * int(seconds))
            self.process = self._start(command, played)

    def _start(self, command, stdin, attempts=5):
        """The player, once its stream is made. A busy server refuses connections past a short
        queue (many players started at once, beside other suites' servers): then it tries again."""
        for _ in range(attempts):
            if stdin not in (subprocess.PIPE, None):
                stdin.seek(0)
            process = subprocess.Popen(command + ["--verbose"], stdin=stdin, stderr=subprocess.PIPE,
                                       env=self.server.env())
            for line in process.stderr:
                if line.startswith(b"Stream successfully created"):
                    # It goes on telling its time: read and dropped, so that it never waits on the pipe.
                    threading.Thread(target=lambda: [None for _ in process.stderr], daemon=True).start()
                    return process
            process.wait()
            if process.stdin:
                process.stdin.close()
            time.sleep(0.1)
        raise AssertionError(f"the player could not connect in {attempts} attempts")

    def _feed(self):
        try:
            while True:
                self.process.stdin.write(self.block)
                self.process.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def sink_input(self, timeout=20.0):
        """The index of its stream on the server, as pactl takes it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for entry in self.server.query("list", "sink-inputs"):
                if entry.get("properties", {}).get("application.process.id") == str(self.process.pid):
                    return str(entry["index"])
            time.sleep(0.05)
        raise AssertionError("the player's stream never appeared")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass


class PulseServer(SoundServer):
    kind = "pulseaudio"

    def __init__(self, sinks, default=None, rates=None, daemon_options=()):
        super().__init__(sinks, default, rates)
        self.daemon_options = list(daemon_options)

    @property
    def socket(self):
        return os.path.join(self.folder, "native")

    def start(self, timeout=30.0):
        config = self._make_folder()
        # Only the listed rates: the server must not switch a sink's rate to suit a stream.
        with open(os.path.join(config, "daemon.conf"), "w") as conf:
            conf.write(f"default-sample-rate = {self.rates[0]}\nalternate-sample-rate = {self.rates[-1]}\n")
            for option in self.daemon_options:
                conf.write(option + "\n")
        script = os.path.join(self.folder, "server.pa")
        with open(script, "w") as pa:
            pa.write(f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n")
            for sink in self.sinks:
                pa.write(f"load-module module-null-sink {sink.load_arguments()}\n")
            if self.default:
                pa.write(f"set-default-sink {self.default}\n")
        with self._log() as log:
            self.process = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", script],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self._await_answer(time.monotonic() + timeout)

    def stop(self):
        self._end(self.process)
        self.process = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class PipeWireServer(SoundServer):
    """PipeWire, WirePlumber and pipewire-pulse under a private session bus. `process` is
    pipewire-pulse, the one clients talk to; kill() and signal() act on it."""

    kind = "pipewire"

    def __init__(self, sinks, default=None, rates=None):
        super().__init__(sinks, default, rates)
        self.daemons = []  # the bus, pipewire, wireplumber, pipewire-pulse: ended in reverse

    def _runtime(self):
        return os.path.join(self.folder, "runtime")

    @property
    def socket(self):
        return os.path.join(self._runtime(), "pulse", "native")

    def env(self, **extra):
        env = super().env(XDG_STATE_HOME=os.path.join(self.folder, "state"), PIPEWIRE_RUNTIME_DIR=self._runtime(),
                          DBUS_SESSION_BUS_ADDRESS=f"unix:path={os.path.join(self.folder, 'bus')}")
        env.update(extra)
        return env

    def daemons_named(self):
        return {os.path.basename(process.args[0]): process for process in self.daemons}

    def _spawn(self, command):
        with self._log() as log:
            process = subprocess.Popen(command, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=log)
        self.daemons.append(process)
        return process

    def _await(self, path, process, deadline):
        while not os.path.exists(path):
            if process.poll() is not None or time.monotonic() > deadline:
                self._fail(f"{path} did not appear")
            time.sleep(0.02)

    def start(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        self._make_folder()
        os.mkdir(self._runtime(), 0o700)
        os.mkdir(os.path.join(self.folder, "state"))
        conf = os.path.join(self.folder, ".config", "pipewire", "pipewire.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "rates.conf"), "w") as rates:
            rates.write("context.properties = {\n"
                        f"    default.clock.rate = {self.rates[0]}\n"
                        f"    default.clock.allowed-rates = [ {' '.join(str(r) for r in self.rates)} ]\n"
                        "}\n")
        bus = os.path.join(self.folder, "bus")
        self._await(bus, self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      f"--address=unix:path={bus}"]), deadline)
        self._await(os.path.join(self._runtime(), "pipewire-0"), self._spawn(["pipewire"]), deadline)
        self._spawn(["wireplumber"])
        self.process = self._spawn(["pipewire-pulse"])
        self._await_answer(deadline)
        for sink in self.sinks:
            if sink.native:
                subprocess.run(["pw-cli", "create-node", "adapter", sink.node_arguments()], env=self.env(),
                               capture_output=True, check=True, timeout=30)
                self._await_answer(deadline, lambda: sink.name in self.pactl("list", "short", "sinks").stdout)
            else:
                self.pactl("load-module", "module-null-sink", *sink.load_arguments().split())
        if self.default:
            # A sink just made can take a moment to be known by name to the pulse server.
            self._await_answer(deadline, lambda: self.pactl("set-default-sink", self.default,
                                                            check=False).returncode == 0)
        # The session manager makes the configured default the default: then it is at work, and
        # streams get linked.
        self._await_answer(deadline, lambda: self.default is None or self.default_sink() == self.default)
        if not self.default:
            self._await_answer(deadline, self._session_manager_present)

    def default_sink(self):
        return self.query("info").get("default_sink_name")

    def _session_manager_present(self):
        return "wireplumber" in self.pactl("list", "short", "clients").stdout

    def stop(self):
        for process in reversed(self.daemons):
            self._end(process)
        self.daemons = []
        self.process = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def main(arguments=None):
    """soundserver.py [--server pulseaudio|pipewire] [--sink NAME] [--name NAME] <command>...

    Runs the command against a private server with one null sink (stereo, 48 kHz), the default,
    and ends with the command's status. Ctrl-C is the command's to act on (it reaches the whole
    foreground group); SIGTERM is passed on to it. The server stops once the command has ended."""
    parser = argparse.ArgumentParser(usage=main.__doc__.splitlines()[0])
    parser.add_argument("--server", choices=SERVERS, default=SERVERS[0])
    parser.add_argument("--sink", default="main")
    parser.add_argument("--name", default=os.path.basename(sys.argv[0]), help="what messages start with")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(arguments)
    if not options.command:
        parser.error("no command")
    # A handler, not SIG_IGN: the command must start with the default actions.
    signal.signal(signal.SIGINT, lambda *_: None)
    command = None
    signal.signal(signal.SIGTERM, lambda *_: command.terminate() if command else sys.exit(128 + signal.SIGTERM))
    server = make_server(options.server, [Sink(options.sink)])
    try:
        try:
            server.start()
        except RuntimeError as error:
            print(f"{options.name}: the private sound server did not start: {error}", file=sys.stderr)
            return 1
        command = subprocess.Popen(options.command, env=server.env())
        status = command.wait()
    finally:
        server.stop()
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
