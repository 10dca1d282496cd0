"""Reads the capture's standard output: frames of a 16-byte header ("QCAP", sample rate, sample
count, sequence; little-endian) and that many float32 samples.

A malformed header raises FrameError, an AssertionError, so that where a test reads the stream a
bad frame is a failure of that test."""

import array
import struct
import sys

HEADER = struct.Struct("<4sIII")  # magic, sample rate, sample count, sequence
MAGIC = b"QCAP"
MAX_COUNT = 8192


class FrameError(AssertionError):
    pass


def parse_header(data, at=0, index=0):
    """(rate, count, sequence) of the header at `at`; `index` names the frame in the error."""
    magic, rate, count, sequence = HEADER.unpack_from(data, at)
    if magic != MAGIC:
        raise FrameError(f"frame {index}: magic {magic!r}")
    if not 8000 <= rate <= 192000:
        raise FrameError(f"frame {index}: rate {rate}")
    if not 1 <= count <= MAX_COUNT:
        raise FrameError(f"frame {index}: count {count}")
    return rate, count, sequence


def split_frames(data):
    """The whole frames at the start of `data`, as (rate, count, sequence, payload offset), and the
    offset where what is left (an incomplete frame, or nothing) begins."""
    frames, at = [], 0
    while len(data) - at >= HEADER.size:
        rate, count, sequence = parse_header(data, at, len(frames))
        end = at + HEADER.size + 4 * count
        if end > len(data):
            break
        frames.append((rate, count, sequence, at + HEADER.size))
        at = end
    return frames, at


def decode_frames(data, cut_tail_allowed=False):
    """The (rate, count, sequence) of every frame in `data`, which must hold whole, valid frames
    only (or end inside one, when that is allowed)."""
    frames, at = split_frames(data)
    if at < len(data) and not cut_tail_allowed:
        if len(data) - at < HEADER.size:
            raise FrameError(f"{len(data) - at} stray bytes after {len(frames)} frames")
        raise FrameError(f"frame {len(frames)} cut short")
    return [(rate, count, sequence) for rate, count, sequence, _ in frames]


def samples_of(payload):
    """The float32 samples of a frame's payload."""
    values = array.array("f")
    values.frombytes(payload)
    if sys.byteorder != "little":
        values.byteswap()
    return values


def _read_exactly(stream, size):
    data = b""
    while len(data) < size:
        part = stream.read(size - len(data))
        if not part:
            break
        data += part
    return data


def read_frame(stream):
    """The next frame of a binary stream as (rate, sequence, samples), waiting for it whole; None at
    the end of the stream, which may cut the last frame short."""
    header = _read_exactly(stream, HEADER.size)
    if not header:
        return None
    if len(header) < HEADER.size:
        raise FrameError(f"bad header {header!r}")
    rate, count, sequence = parse_header(header)
    payload = _read_exactly(stream, 4 * count)
    if len(payload) < 4 * count:
        return None
    return rate, sequence, samples_of(payload)
