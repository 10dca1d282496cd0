"""Other clients beside a running helper: its check connections ("Quillcast check", the looks that
settle a doubt about the default) stay few whatever they do, and capture goes on.

- Two helpers on one server (the second started a second after the first) for 10 s: each one's
  checks are client arrivals for the other, which must not make it look again and again.
- A client that connects every second (a status bar polling `pactl info`) for 60 s beside one
  helper: its looks are spaced, every arrival between two of them waiting for the later.

The checks are counted exactly, by a connection of the test's own made before the helpers: it hears
every client arrive and asks each one's name, again when the client renames itself (PulseAudio names
a client first, and learns the name the client gives only a moment later).

Usage: test_neighbours.py <path to quillcast-capture> [--server pulseaudio|pipewire]
"""

import ctypes
import ctypes.util
import threading
import time

from captureprocess import Capture
from soundserver import Sink, conclude, make_server, script_arguments

CHECK_NAME = b"Quillcast check"
FIRST_FRAME_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0

# (what runs beside the first helper, how long, the most check connections allowed in that time)
# The helpers' own first looks and the first look after a lone arrival are fast and count here:
# two helpers make 3 between them (the first's at its start, its look after the second arrives, the
# second's at its start); one helper beside a poller makes 2, then one each 20 s while arrivals go on.
CASES = (
    ("a second helper", 10.0, 3),
    ("pactl info every second", 60.0, 6),
)

_PA_SUBSCRIPTION_MASK_CLIENT = 0x0020
_PA_SUBSCRIPTION_EVENT_CLIENT = 0x0005
_PA_SUBSCRIPTION_EVENT_FACILITY_MASK = 0x000F
_PA_SUBSCRIPTION_EVENT_NEW = 0x0000
_PA_SUBSCRIPTION_EVENT_CHANGE = 0x0010
_PA_SUBSCRIPTION_EVENT_TYPE_MASK = 0x0030
_PA_CONTEXT_NOAUTOSPAWN = 1
_PA_CONTEXT_READY = 4
_PA_CONTEXT_FAILED = 5


class _ClientInfo(ctypes.Structure):
    # The head of pa_client_info: all that is read here.
    _fields_ = [("index", ctypes.c_uint32), ("name", ctypes.c_char_p)]


_STATE_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
_SUBSCRIBE_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p)
_CLIENT_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_ClientInfo), ctypes.c_int, ctypes.c_void_p)


def _libpulse():
    pulse = ctypes.CDLL(ctypes.util.find_library("pulse") or "libpulse.so.0")
    pointer = ctypes.c_void_p
    for name, result, arguments in (
        ("pa_threaded_mainloop_new", pointer, []),
        ("pa_threaded_mainloop_get_api", pointer, [pointer]),
        ("pa_threaded_mainloop_start", ctypes.c_int, [pointer]),
        ("pa_threaded_mainloop_stop", None, [pointer]),
        ("pa_threaded_mainloop_free", None, [pointer]),
        ("pa_threaded_mainloop_lock", None, [pointer]),
        ("pa_threaded_mainloop_unlock", None, [pointer]),
        ("pa_threaded_mainloop_signal", None, [pointer, ctypes.c_int]),
        ("pa_threaded_mainloop_wait", None, [pointer]),
        ("pa_context_new", pointer, [pointer, ctypes.c_char_p]),
        ("pa_context_set_state_callback", None, [pointer, _STATE_CB, pointer]),
        ("pa_context_set_subscribe_callback", None, [pointer, _SUBSCRIBE_CB, pointer]),
        ("pa_context_connect", ctypes.c_int, [pointer, ctypes.c_char_p, ctypes.c_int, pointer]),
        ("pa_context_get_state", ctypes.c_int, [pointer]),
        ("pa_context_subscribe", pointer, [pointer, ctypes.c_int, pointer, pointer]),
        ("pa_context_get_client_info", pointer, [pointer, ctypes.c_uint32, _CLIENT_CB, pointer]),
        ("pa_context_disconnect", None, [pointer]),
        ("pa_context_unref", None, [pointer]),
        ("pa_operation_unref", None, [pointer]),
    ):
        function = getattr(pulse, name)
        function.restype, function.argtypes = result, arguments
    return pulse


class ClientWatch:
    """Every client that arrives while it runs, by index: each name it was seen with."""

    def __init__(self, server_address, timeout=10.0):
        self.names = {}
        self._lock = threading.Lock()
        self._pulse = pulse = _libpulse()
        # Kept referenced: libpulse holds only the C pointers.
        self._on_state = _STATE_CB(lambda context, _: pulse.pa_threaded_mainloop_signal(self._loop, 0))
        self._on_event = _SUBSCRIBE_CB(self._event)
        self._on_client = _CLIENT_CB(self._client)
        self._loop = pulse.pa_threaded_mainloop_new()
        self._context = pulse.pa_context_new(pulse.pa_threaded_mainloop_get_api(self._loop), b"neighbours watch")
        pulse.pa_context_set_state_callback(self._context, self._on_state, None)
        pulse.pa_context_set_subscribe_callback(self._context, self._on_event, None)
        pulse.pa_threaded_mainloop_lock(self._loop)
        try:
            if (pulse.pa_context_connect(self._context, server_address.encode(), _PA_CONTEXT_NOAUTOSPAWN, None) < 0
                    or pulse.pa_threaded_mainloop_start(self._loop) < 0):
                raise RuntimeError("the watch could not connect")
            deadline = time.monotonic() + timeout
            while pulse.pa_context_get_state(self._context) not in (_PA_CONTEXT_READY, _PA_CONTEXT_FAILED):
                if time.monotonic() > deadline:
                    raise RuntimeError("the watch's connection did not become ready")
                pulse.pa_threaded_mainloop_wait(self._loop)
            if pulse.pa_context_get_state(self._context) != _PA_CONTEXT_READY:
                raise RuntimeError("the watch's connection failed")
            operation = pulse.pa_context_subscribe(self._context, _PA_SUBSCRIPTION_MASK_CLIENT, None, None)
            if operation:
                pulse.pa_operation_unref(operation)
        finally:
            pulse.pa_threaded_mainloop_unlock(self._loop)

    def _event(self, context, event, index, _):
        if event & _PA_SUBSCRIPTION_EVENT_FACILITY_MASK != _PA_SUBSCRIPTION_EVENT_CLIENT:
            return
        kind = event & _PA_SUBSCRIPTION_EVENT_TYPE_MASK
        if kind == _PA_SUBSCRIPTION_EVENT_NEW:
            with self._lock:
                self.names.setdefault(index, set())
        if kind in (_PA_SUBSCRIPTION_EVENT_NEW, _PA_SUBSCRIPTION_EVENT_CHANGE):
            operation = self._pulse.pa_context_get_client_info(context, index, self._on_client, None)
            if operation:
                self._pulse.pa_operation_unref(operation)

    def _client(self, _, info, eol, __):
        if eol == 0 and info:
            with self._lock:
                if info.contents.index in self.names:
                    self.names[info.contents.index].add(info.contents.name or b"")

    def count(self, name):
        with self._lock:
            return sum(1 for names in self.names.values() if name in names)

    def close(self):
        pulse = self._pulse
        pulse.pa_threaded_mainloop_lock(self._loop)
        pulse.pa_context_disconnect(self._context)
        pulse.pa_context_unref(self._context)
        pulse.pa_threaded_mainloop_unlock(self._loop)
        pulse.pa_threaded_mainloop_stop(self._loop)
        pulse.pa_threaded_mainloop_free(self._loop)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def poll_info(server, seconds):
    """`pactl info` once a second, as a status bar does; how many ran."""
    began, runs = time.monotonic(), 0
    while time.monotonic() < began + seconds:
        server.pactl("info")
        runs += 1
        time.sleep(max(0.0, began + runs - time.monotonic()))
    return runs


def one_case(server, product, beside, seconds, allowed):
    """The faults of one case."""
    faults = []
    with ClientWatch(server.env()["PULSE_SERVER"]) as watch:
        first = Capture(product, server.env())
        helpers = [first]
        try:
            began = time.monotonic()
            if beside == "a second helper":
                time.sleep(1.0)
                helpers.append(Capture(product, server.env()))
                time.sleep(max(0.0, began + seconds - time.monotonic()))
                what = "two helpers"
            else:
                runs = poll_info(server, seconds)
                what = f"one helper beside {runs} runs of pactl info"
            checks = watch.count(CHECK_NAME)
            for number, helper in enumerate(helpers, 1):
                count = len(helper.frames)
                if not helper.wait_for_frames(count + 1, FIRST_FRAME_TIMEOUT):
                    faults.append(f"{what}: helper {number} had {count} frames and no more came")
                ended = helper.stop(STOP_TIMEOUT)
                if (ended.status, ended.err) != (0, b""):
                    faults.append(f"{what}: helper {number}'s quiet stop gave {ended.status}: {ended.err!r}")
        finally:
            for helper in helpers:
                helper.close()
    summary = f"{what}, {seconds:.0f} s: {checks} check connections"
    if checks > allowed:
        faults.append(f"{summary}, more than {allowed}")
    return summary, faults


def main():
    arguments, _ = script_arguments()

    summaries, faults = [], []
    with make_server(arguments.server, [Sink("main")]) as server:
        for beside, seconds, allowed in CASES:
            summary, found = one_case(server, arguments.product, beside, seconds, allowed)
            summaries.append(summary)
            faults += found
    conclude(f"{arguments.server}: " + "; ".join(summaries) + f"; {len(faults)} faults", faults)


if __name__ == "__main__":
    main()
