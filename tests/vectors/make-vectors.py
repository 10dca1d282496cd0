#!/usr/bin/env python3
"""Writes streams.json and reports.json, the table of cases every reader of the helper's output
checks itself against (the C++ decoder's tests, the Node and Swift clients' tests).

Each case's bytes are built from its frames here; its expected reading is written out by hand
beside it, never worked out by a decoder. `--check` fails when the files differ from what this
script writes (the test of the same name runs it).

    tests/vectors/make-vectors.py [--check]
"""

import json
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent


def frame(sequence, samples, rate=48000, magic=b"QCAP", count=None):
    header = magic + struct.pack("<III", rate, len(samples) if count is None else count, sequence)
    return header + struct.pack(f"<{len(samples)}f", *samples)


def chunk(sequence, samples, lost=0, rate=48000):
    return {"sampleRate": rate, "sequence": sequence, "frameCount": len(samples), "lostFrames": lost,
            "samples": samples}


CLEAN = {"kind": "clean"}
A = [0.0, 0.5, -0.25, 1.0]
B = [1.5, -2.0]
C = [0.125]


def corrupt(offset, reason):
    return {"kind": "corrupt", "offset": offset, "reason": reason}


def partial(count):
    return {"kind": "partial", "bytes": count}


# (name, note, bytes, chunks, end)
STREAMS = [
    ("clean", "frames of three sizes, back to back, from sequence 0",
     frame(0, A) + frame(1, B) + frame(2, C),
     [chunk(0, A), chunk(1, B), chunk(2, C)], CLEAN),
    ("empty", "a helper that stopped before its first frame: no bytes at all", b"", [], CLEAN),
    ("samples_any_finite_value", "samples are not clamped: values beyond +-1, tiny and negative zero come through",
     frame(0, [65536.0, -3.5, 2.0 ** -20, -0.0]),
     [chunk(0, [65536.0, -3.5, 2.0 ** -20, -0.0])], CLEAN),
    ("gaps", "dropped chunks: each gap times the size of the frame before it",
     frame(0, A) + frame(3, B) + frame(4, B) + frame(10, C),
     [chunk(0, A), chunk(3, B, lost=2 * 4), chunk(4, B), chunk(10, C, lost=5 * 2)], CLEAN),
    ("first_sequence_not_zero", "the first frame has no frame before it, so nothing counts as lost before it",
     frame(7, A) + frame(8, A),
     [chunk(7, A), chunk(8, A)], CLEAN),
    ("sequence_wraps", "4294967295 then 0: the count wraps, nothing lost",
     frame(4294967295, A) + frame(0, B),
     [chunk(4294967295, A), chunk(0, B)], CLEAN),
    ("sequence_wraps_with_loss", "4294967294 then 1: 4294967295 and 0 were dropped, 2 chunks of 4",
     frame(4294967294, A) + frame(1, B),
     [chunk(4294967294, A), chunk(1, B, lost=2 * 4)], CLEAN),
    ("rate_at_the_bounds_low", "8000 Hz is within range", frame(0, C, rate=8000) + frame(1, C, rate=8000),
     [chunk(0, C, rate=8000), chunk(1, C, rate=8000)], CLEAN),
    ("rate_at_the_bounds_high", "192000 Hz is within range", frame(0, C, rate=192000),
     [chunk(0, C, rate=192000)], CLEAN),
    ("partial_in_header", "the helper ended 7 bytes into a header: the tail is dropped, not an error",
     frame(0, A) + frame(1, B)[:7],
     [chunk(0, A)], partial(7)),
    ("partial_header_only", "a whole header without its payload",
     frame(0, A) + frame(1, B)[:16],
     [chunk(0, A)], partial(16)),
    ("partial_in_payload", "the helper ended inside a payload (a header and one of two samples)",
     frame(0, A) + frame(1, B)[:20],
     [chunk(0, A)], partial(20)),
    ("partial_bad_header", "a header is judged once all 16 bytes are in: a shorter tail, bad magic or not, is partial",
     frame(0, A) + frame(1, B, magic=b"XCAP")[:10],
     [chunk(0, A)], partial(10)),
    ("bad_magic", "a frame that does not start with QCAP; the frames before it are delivered, none after",
     frame(0, A) + frame(1, B, magic=b"QCAQ") + frame(2, C),
     [chunk(0, A)], corrupt(32, "bad_magic")),
    ("bad_magic_first", "the stream does not start with a frame at all",
     b"hello, world\n" + frame(0, A),
     [], corrupt(0, "bad_magic")),
    ("frame_count_zero", "a count of 0: no frame is empty",
     frame(0, A) + frame(1, [], count=0) + frame(2, C),
     [chunk(0, A)], corrupt(32, "bad_frame_count")),
    ("frame_count_8193", "a count past 8192, judged from the header alone (the payload never comes)",
     frame(0, A) + frame(1, [], count=8193),
     [chunk(0, A)], corrupt(32, "bad_frame_count")),
    ("rate_7999", "a rate below 8000 Hz", frame(0, A, rate=7999),
     [], corrupt(0, "bad_sample_rate")),
    ("rate_192001", "a rate above 192000 Hz, after a good frame at the same rate's neighbour",
     frame(0, A, rate=192000) + frame(1, A, rate=192001),
     [chunk(0, A, rate=192000)], corrupt(32, "bad_sample_rate")),
    ("rate_changed", "one process keeps one rate: 48000 then 24000 is corrupt",
     frame(0, A) + frame(1, B) + frame(2, B, rate=24000),
     [chunk(0, A), chunk(1, B)], corrupt(56, "sample_rate_changed")),
    ("checks_in_order", "a header wrong twice is judged magic, then rate, then count, then a changed rate",
     frame(0, C) + frame(1, [], rate=7999, count=0),
     [chunk(0, C)], corrupt(20, "bad_sample_rate")),
    ("changed_rate_and_bad_count", "a bad count is named before a changed rate",
     frame(0, C) + frame(1, [], rate=44100, count=9000),
     [chunk(0, C)], corrupt(20, "bad_frame_count")),
]


def codes():
    return json.loads((HERE / "failure-codes.json").read_text())["codes"]


def failed(code, status=None, meaning=None, **extra):
    return {"kind": "failed", "code": code, "status": status, "meaning": meaning, **extra}


def reports():
    table = codes()
    meaning = {entry["code"]: entry["meaning"] for entry in table}
    # Statuses as each system gives them: a server error code on Linux, an OSStatus on macOS (a
    # four-character code as its integer, e.g. '!obj'), -1 where no call failed, and int32's ends.
    statuses = {"default_output": 6, "output_uid": 560947818, "create_tap": 5, "tap_format": -50,
                "create_aggregate": 1852797029, "create_io": 2147483647, "start_io": 2003329396,
                "watch_output": 19, "watch_format": -2147483648}
    cases = []
    for entry in table:
        code = entry["code"]
        status = {"call": statuses.get(code), "minus_one": -1, "absent": None}[entry["status"]]
        line = {"type": "error", "code": code}
        if status is not None:
            line["status"] = status
        cases.append({"name": code, "note": f"the code {code} as the helper writes it",
                      "stderr": json.dumps(line, separators=(",", ":")) + "\n", "exitStatus": 1,
                      "expect": failed(code, status, meaning[code])})
    dc = meaning["device_changed"]
    cases += [
        {"name": "members_in_another_order", "note": "members are looked up by key",
         "stderr": '{"status":-1,"code":"unsupported_format","type":"error"}\n', "exitStatus": 1,
         "expect": failed("unsupported_format", -1, meaning["unsupported_format"])},
        {"name": "spaces_between_members", "note": "any JSON object on the line is read, compact or not",
         "stderr": '{ "type": "error", "code": "device_changed" }\n', "exitStatus": 1,
         "expect": failed("device_changed", None, dc)},
        {"name": "no_trailing_newline", "note": "the line's newline is not needed to read it",
         "stderr": '{"type":"error","code":"device_changed"}', "exitStatus": 1,
         "expect": failed("device_changed", None, dc)},
        {"name": "unknown_code", "note": "a code from a later helper: failed with that code, no meaning",
         "stderr": '{"type":"error","code":"future_code","status":3}\n', "exitStatus": 1,
         "expect": failed("future_code", 3, None)},
        {"name": "status_on_a_run_time_code", "note": "a status is given as the line has it, whatever the code",
         "stderr": '{"type":"error","code":"device_changed","status":0}\n', "exitStatus": 1,
         "expect": failed("device_changed", 0, dc)},
    ]
    malformed = [
        ("malformed_not_json", "a line that is not JSON", "Segmentation fault\n"),
        ("malformed_type_not_error", 'a line whose "type" is not "error"',
         '{"type":"warning","code":"device_changed"}\n'),
        ("malformed_no_type", 'a line without "type"', '{"code":"device_changed"}\n'),
        ("malformed_no_code", 'a line without "code"', '{"type":"error","status":5}\n'),
        ("malformed_code_not_text", 'a "code" that is not a string', '{"type":"error","code":12}\n'),
        ("malformed_status_fraction", 'a "status" that is not a whole number',
         '{"type":"error","code":"create_tap","status":1.5}\n'),
        ("malformed_status_text", 'a "status" given as a string', '{"type":"error","code":"create_tap","status":"5"}\n'),
        ("malformed_status_out_of_range", 'a "status" past a signed 32-bit integer',
         '{"type":"error","code":"create_tap","status":2147483648}\n'),
        ("malformed_array", "JSON, but not an object", '["error","device_changed"]\n'),
        ("malformed_two_lines", "exactly one line is a report; anything more is not",
         '{"type":"error","code":"device_changed"}\n{"type":"error","code":"output_closed"}\n'),
        ("malformed_text_before", "text before the line",
         'warning: something\n{"type":"error","code":"device_changed"}\n'),
    ]
    for name, note, text in malformed:
        cases.append({"name": name, "note": note + ": failed, no code, with the text", "stderr": text,
                      "exitStatus": 1, "expect": failed(None, text=text)})
    cases += [
        {"name": "empty_status_1", "note": "status 1 and nothing written: failed, no code",
         "stderr": "", "exitStatus": 1, "expect": failed(None, text="")},
        {"name": "stopped", "note": "status 0 and nothing written: a quiet stop",
         "stderr": "", "exitStatus": 0, "expect": {"kind": "stopped"}},
        {"name": "loader_status_127", "note": "the loader refused to run it (status 127, its own message) before any frame",
         "stderr": "quillcast-capture: error while loading shared libraries: libpulse.so.0: cannot open shared "
                   "object file: No such file or directory\n",
         "exitStatus": 127, "framesBefore": False,
         "expect": {"kind": "spawn", "exitStatus": 127,
                    "text": "quillcast-capture: error while loading shared libraries: libpulse.so.0: cannot open "
                            "shared object file: No such file or directory\n"}},
        {"name": "shell_status_2", "note": "a file run through a shell that gave up (status 2) before any frame",
         "stderr": "./quillcast-capture: line 1: syntax error near unexpected token `('\n",
         "exitStatus": 2, "framesBefore": False,
         "expect": {"kind": "spawn", "exitStatus": 2,
                    "text": "./quillcast-capture: line 1: syntax error near unexpected token `('\n"}},
        {"name": "valid_report_any_status", "note": "a valid report line is a failure whatever the status",
         "stderr": '{"type":"error","code":"device_changed"}\n', "exitStatus": 2, "framesBefore": False,
         "expect": failed("device_changed", None, dc)},
        {"name": "odd_status_after_frames", "note": "a status other than 0 or 1 after frames, with no report: "
         "failed, no code, with the status and the text",
         "stderr": "", "exitStatus": 3, "framesBefore": True,
         "expect": failed(None, text="", exitStatus=3)},
    ]
    return cases


def render():
    streams = {
        "note": "Frame streams and how a reader reads them. See VECTORS.md beside the clients for the format; "
                "written by tests/vectors/make-vectors.py.",
        "cases": [{"name": name, "note": note, "bytes": data.hex(),
                   "expect": {"chunks": chunks, "end": end}}
                  for name, note, data, chunks, end in STREAMS],
    }
    report_table = {
        "note": "Standard error and exit status of an ending process, and the ending a reader makes of them "
                "(members of 'expect' are compared as given; framesBefore: whether frames came first, "
                "false when absent). Written by tests/vectors/make-vectors.py.",
        "cases": reports(),
    }
    return {"streams.json": streams, "reports.json": report_table}


def main():
    check = sys.argv[1:] == ["--check"]
    stale = []
    for name, content in render().items():
        text = json.dumps(content, indent=1, ensure_ascii=False) + "\n"
        path = HERE / name
        if check:
            if not path.exists() or path.read_text() != text:
                stale.append(name)
        else:
            path.write_text(text)
    if stale:
        print(f"make-vectors: {', '.join(stale)} not as this script writes them; run tests/vectors/make-vectors.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
