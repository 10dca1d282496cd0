// Downmix, framing and non-blocking output of the PCM frame stream. Tap queue only.
#include "PCMWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quillcast {
namespace {

constexpr int kOutput = 1;

// Eight sample frames at a time, in the compiler's portable vector types (two SSE registers on
// baseline x86-64, which halves the loop overhead per sample frame); each lane is one output
// sample, so the order of the adds per sample is kept. These vectors only pass between inlined
// helpers of this file, so the note that their calling convention depends on AVX does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#endif
constexpr std::int64_t kLanes = 8;
using Floats = float __attribute__((vector_size(kLanes * sizeof(float))));
using Ints = std::int32_t __attribute__((vector_size(kLanes * sizeof(float))));

inline Floats load(const float* from) {
    Floats value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

inline void store(float* to, Floats value) { std::memcpy(to, &value, sizeof value); }

// All ones in the lanes that hold a finite value; NaN compares false.
inline Ints finiteLanes(Floats x) { return (Floats)((Ints)x & 0x7fffffff) <= FLT_MAX; }

// x / n, or +0.0 for NaN and the infinities. Adding +0.0 in place of a skipped term leaves the sum
// bit-exact: it starts at +0.0 and a round-to-nearest sum is -0.0 only when both operands are, so
// it is never -0.0. For a power-of-two n, x * (1/n) is the same correctly rounded value as x / n.
template <bool PowerOfTwo>
inline float term(float x, float n, float reciprocal) {
    const float quotient = PowerOfTwo ? x * reciprocal : x / n;
    return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) < 0x7f800000u ? quotient : 0.0f;
}

// The vector form; unmasked, a NaN or infinite x passes through as a non-finite quotient.
template <bool PowerOfTwo, bool Masked>
inline Floats term(Floats x, float n, float reciprocal) {
    const Floats quotient = PowerOfTwo ? x * reciprocal : x / n;
    if constexpr (!Masked)
        return quotient;
    return (Floats)((Ints)quotient & finiteLanes(x));
}

// Each block of sample frames is first summed without testing its samples. A NaN or
// infinite sample leaves its lane's sum NaN or infinite, so when every lane comes out finite no
// term needed skipping and that sum is the exact one; otherwise the block is summed again with
// the non-finite terms as +0.0 (rare: real audio is finite).
inline bool allFinite(Floats sum) { return __builtin_reduce_and(finiteLanes(sum)) != 0; }

template <bool PowerOfTwo, bool First>
void mixMono(const float* d, std::int64_t count, float n, float* mono) {
    const float reciprocal = 1.0f / n;
    std::int64_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        const Floats before = First ? Floats{} : load(mono + j);
        const Floats x = load(d + j);
        Floats sum = before + term<PowerOfTwo, false>(x, n, reciprocal);
        if (!allFinite(sum)) [[unlikely]]
            sum = before + term<PowerOfTwo, true>(x, n, reciprocal);
        store(mono + j, sum);
    }
    for (; j < count; ++j)
        mono[j] = (First ? 0.0f : mono[j]) + term<PowerOfTwo>(d[j], n, reciprocal);
}

template <bool PowerOfTwo, bool First>
void mixStereo(const float* d, std::int64_t count, float n, float* mono) {
    const float reciprocal = 1.0f / n;
    std::int64_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        const Floats a = load(d + 2 * j);
        const Floats b = load(d + 2 * j + kLanes);
        const Floats left = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        const Floats right = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        const Floats before = First ? Floats{} : load(mono + j);
        Floats sum =
            (before + term<PowerOfTwo, false>(left, n, reciprocal)) + term<PowerOfTwo, false>(right, n, reciprocal);
        if (!allFinite(sum)) [[unlikely]]
            sum =
                (before + term<PowerOfTwo, true>(left, n, reciprocal)) + term<PowerOfTwo, true>(right, n, reciprocal);
        store(mono + j, sum);
    }
    for (; j < count; ++j)
        mono[j] = ((First ? 0.0f : mono[j]) + term<PowerOfTwo>(d[2 * j], n, reciprocal)) +
                  term<PowerOfTwo>(d[2 * j + 1], n, reciprocal);
}

// Any channel count: channel k of a block of sample frames is gathered into one vector, channel after
// channel, so every output sample still sees its terms in channel order.
template <bool PowerOfTwo, bool Masked>
inline Floats addChannels(Floats sum, const float* frames, std::int64_t channels, float n, float reciprocal) {
    for (std::int64_t k = 0; k < channels; ++k) {
        Floats x;
        for (std::int64_t lane = 0; lane < kLanes; ++lane)
            x[lane] = frames[lane * channels + k];
        sum += term<PowerOfTwo, Masked>(x, n, reciprocal);
    }
    return sum;
}

template <bool PowerOfTwo, bool First>
void mixInterleaved(const float* d, std::int64_t channels, std::int64_t count, float n, float* mono) {
    const float reciprocal = 1.0f / n;
    std::int64_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        const float* frames = d + j * channels;
        const Floats before = First ? Floats{} : load(mono + j);
        Floats sum = addChannels<PowerOfTwo, false>(before, frames, channels, n, reciprocal);
        if (!allFinite(sum)) [[unlikely]]
            sum = addChannels<PowerOfTwo, true>(before, frames, channels, n, reciprocal);
        store(mono + j, sum);
    }
    for (; j < count; ++j) {
        float sum = First ? 0.0f : mono[j];
        for (std::int64_t k = 0; k < channels; ++k)
            sum += term<PowerOfTwo>(d[j * channels + k], n, reciprocal);
        mono[j] = sum;
    }
}

// The first buffer starts every sum at +0.0 itself, so mono needs no clearing beforehand.
template <bool PowerOfTwo, bool First>
void mixBuffer(const UsableBuffer& buffer, std::int64_t start, std::int64_t count, float n, float* mono) {
    const float* d = buffer.samples + start * buffer.channels;
    switch (buffer.channels) {
    case 1: return mixMono<PowerOfTwo, First>(d, count, n, mono);
    case 2: return mixStereo<PowerOfTwo, First>(d, count, n, mono);
    default: return mixInterleaved<PowerOfTwo, First>(d, buffer.channels, count, n, mono);
    }
}

template <bool PowerOfTwo>
void mixBuffers(const UsableBuffer* buffers, std::size_t bufferCount, std::int64_t start, std::int64_t count, float n,
                float* mono) {
    mixBuffer<PowerOfTwo, true>(buffers[0], start, count, n, mono);
    for (std::size_t b = 1; b < bufferCount; ++b)
        mixBuffer<PowerOfTwo, false>(buffers[b], start, count, n, mono);
}

void putLE32(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

void mixChunk(const UsableBuffer* buffers, std::size_t bufferCount, std::int64_t start, std::int64_t count, float n,
              float* mono) {
    if (bufferCount == 0)
        std::fill(mono, mono + count, 0.0f);
    else if (std::has_single_bit(static_cast<std::uint32_t>(n)))
        mixBuffers<true>(buffers, bufferCount, start, count, n, mono);
    else
        mixBuffers<false>(buffers, bufferCount, start, count, n, mono);
}

PCMWriter::PCMWriter(std::uint32_t sampleRate, std::function<void()> onFailure, const LossSigns* signs)
    : signs(signs), sampleRate(sampleRate), onFailure(std::move(onFailure)) {
    const int flags = ::fcntl(kOutput, F_GETFL);
    if (flags >= 0 && ::fcntl(kOutput, F_SETFL, flags | O_NONBLOCK) >= 0)
        return;
    failed = true;
    this->onFailure();
}

std::int64_t PCMWriter::append(const AudioBufferList* list, const AudioTimeStamp* time, HostUsec arrival) {
    if (failed)
        return 0;
    if (arrival == 0)
        arrival = arrivalUsec(time);
    const LossSigns::Seen signsNow = signs ? signs->seen() : LossSigns::Seen{};
    const bool hasTime = time != nullptr && (time->mFlags & kAudioTimeStampSampleTimeValid) != 0;
    if (hasTime && timed && time->mSampleTime - nextSampleTime >= 0.5) {
        JumpEvidence evidence;
        evidence.flags = time->mFlags;
        evidence.now = arrival;
        evidence.previous = previousArrival;
        if (signs) {
            evidence.overloaded = signsNow.overloads != seenSigns.overloads;
            evidence.holdUpSeen = signsNow.holdUps != seenSigns.holdUps;
            evidence.holdUpFrom = signs->lastHoldUpFrom();
            evidence.lastBeat = signs->lastBeat();
        }
        if (jumpIsLost(evidence))
            lose(std::llround(time->mSampleTime - nextSampleTime));
    }
    seenSigns = signsNow;
    previousArrival = arrival;
    // Until a delivery with audio says where it ends, the next one only sets the mark.
    timed = false;
    if (list == nullptr) {
        // No buffer list at all is a delivery without audio.
        flush();
        return 0;
    }

    // Usable buffers, in list order. Each carries at least one channel, so a 65th one means more
    // than 64 channels in all and the delivery is ignored.
    std::size_t usableCount = 0;
    std::int64_t totalChannels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        const AudioBuffer& buffer = list->mBuffers[i];
        if (buffer.mNumberChannels == 0 || buffer.mDataByteSize == 0 || buffer.mData == nullptr)
            continue;
        totalChannels += buffer.mNumberChannels;
        if (totalChannels > kMaxChannels)
            return 0;
        const std::int64_t channels = buffer.mNumberChannels;
        usable[usableCount++] = {static_cast<const float*>(buffer.mData), channels,
                                 std::int64_t(buffer.mDataByteSize) / (channels * 4)};
    }
    if (usableCount == 0) {
        // A delivery without audio still lets earlier output drain.
        flush();
        return 0;
    }

    std::int64_t sampleFrames = usable[0].sampleFrames;
    for (std::size_t b = 1; b < usableCount; ++b)
        sampleFrames = std::min(sampleFrames, usable[b].sampleFrames);
    if (sampleFrames <= 0)
        return 0;
    if (hasTime) {
        nextSampleTime = time->mSampleTime + static_cast<Float64>(sampleFrames);
        timed = true;
    }

    const float n = static_cast<float>(totalChannels);
    for (std::int64_t start = 0; start < sampleFrames;) {
        const std::int64_t count = std::min<std::int64_t>(sampleFrames - start, kMaxChunkFrames);
        const std::uint32_t sequenceNumber = sequence++;
        lastChunkFrames = count;
        // The write attempt comes first, so a dropped chunk costs no mixing.
        if (flush()) {
            mixChunk(usable.data(), usableCount, start, count, n, mono.data());
            appendFrame(sequenceNumber, static_cast<std::size_t>(count));
            flush();
        }
        start += count;
    }
    return sampleFrames;
}

void PCMWriter::lose(std::int64_t frames) {
    if (lastChunkFrames == 0 || frames <= 0)
        return;
    lostFrames += frames;
    const std::int64_t chunks = (lostFrames + lastChunkFrames / 2) / lastChunkFrames;
    if (chunks <= 0)
        return;
    sequence += static_cast<std::uint32_t>(chunks);
    lostFrames -= chunks * lastChunkFrames;
}

void PCMWriter::appendFrame(std::uint32_t sequenceNumber, std::size_t count) {
    unsigned char* frame = pending.data();
    std::memcpy(frame, kFrameMagic, sizeof kFrameMagic);
    putLE32(frame + 4, sampleRate);
    putLE32(frame + 8, static_cast<std::uint32_t>(count));
    putLE32(frame + 12, sequenceNumber);
    unsigned char* payload = frame + kFrameHeaderBytes;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(payload, mono.data(), count * sizeof(float));
    } else {
        for (std::size_t j = 0; j < count; ++j)
            putLE32(payload + 4 * j, std::bit_cast<std::uint32_t>(mono[j]));
    }
    pendingLength = kFrameHeaderBytes + count * sizeof(float);
}

bool PCMWriter::flush() {
    while (offset < static_cast<std::int64_t>(pendingLength)) {
        const ssize_t written = ::write(kOutput, pending.data() + offset, pendingLength - offset);
        if (written > 0) {
            offset += written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        // 0 bytes, or a broken output (EPIPE once the reader is gone).
        if (!failed) {
            failed = true;
            onFailure();
        }
        return false;
    }
    pendingLength = 0;
    offset = 0;
    return true;
}

}  // namespace quillcast
