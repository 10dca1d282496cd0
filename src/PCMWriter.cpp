// Downmix, framing and non-blocking output of the PCM frame stream. Tap queue only.
#include "PCMWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quillcast {
namespace {

constexpr int kOutput = 1;

inline bool isFinite(float x) {
    return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) < 0x7f800000u;
}

// Adding +0.0 in place of a skipped term leaves the sum bit-exact: the running value starts at
// +0.0 and a round-to-nearest sum is -0.0 only when both operands are, so it is never -0.0.
// For a power-of-two n, x * (1/n) is the same correctly rounded value as x / n.
template <std::int64_t FixedChannels, bool PowerOfTwo>
void mixBuffer(const float* samples, std::int64_t channels, std::int64_t start, std::int64_t count, float n,
               float* mono) {
    const std::int64_t c = FixedChannels > 0 ? FixedChannels : channels;
    const float reciprocal = 1.0f / n;
    const float* d = samples + start * c;
    for (std::int64_t j = 0; j < count; ++j) {
        float sum = mono[j];
        for (std::int64_t k = 0; k < c; ++k) {
            const float x = d[j * c + k];
            const float term = PowerOfTwo ? x * reciprocal : x / n;
            sum += isFinite(x) ? term : 0.0f;
        }
        mono[j] = sum;
    }
}

template <bool PowerOfTwo>
void mixBuffer(const UsableBuffer& buffer, std::int64_t start, std::int64_t count, float n, float* mono) {
    switch (buffer.channels) {
    case 1: return mixBuffer<1, PowerOfTwo>(buffer.samples, 1, start, count, n, mono);
    case 2: return mixBuffer<2, PowerOfTwo>(buffer.samples, 2, start, count, n, mono);
    default: return mixBuffer<0, PowerOfTwo>(buffer.samples, buffer.channels, start, count, n, mono);
    }
}

void putLE32(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

void mixChunk(const UsableBuffer* buffers, std::size_t bufferCount, std::int64_t start, std::int64_t count,
              float n, float* mono) {
    std::fill(mono, mono + count, 0.0f);
    const bool powerOfTwo = std::has_single_bit(static_cast<std::uint32_t>(n));
    for (std::size_t b = 0; b < bufferCount; ++b) {
        if (powerOfTwo)
            mixBuffer<true>(buffers[b], start, count, n, mono);
        else
            mixBuffer<false>(buffers[b], start, count, n, mono);
    }
}

PCMWriter::PCMWriter(std::uint32_t sampleRate, std::function<void()> onFailure)
    : sampleRate(sampleRate), onFailure(std::move(onFailure)) {
    const int flags = ::fcntl(kOutput, F_GETFL);
    if (flags >= 0 && ::fcntl(kOutput, F_SETFL, flags | O_NONBLOCK) >= 0)
        return;
    failed = true;
    this->onFailure();
}

void PCMWriter::append(const AudioBufferList* list) {
    if (failed)
        return;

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
            return;
        const std::int64_t channels = buffer.mNumberChannels;
        usable[usableCount++] = {static_cast<const float*>(buffer.mData), channels,
                                 std::int64_t(buffer.mDataByteSize) / (channels * 4)};
    }
    if (usableCount == 0) {
        // A delivery without audio still lets earlier output drain.
        flush();
        return;
    }

    std::int64_t sampleFrames = usable[0].sampleFrames;
    for (std::size_t b = 1; b < usableCount; ++b)
        sampleFrames = std::min(sampleFrames, usable[b].sampleFrames);
    if (sampleFrames <= 0)
        return;

    const float n = static_cast<float>(totalChannels);
    for (std::int64_t start = 0; start < sampleFrames;) {
        const std::int64_t count = std::min<std::int64_t>(sampleFrames - start, kMaxChunkFrames);
        const std::uint32_t sequenceNumber = sequence++;
        // The write attempt comes first, so a dropped chunk costs no mixing.
        if (flush()) {
            mixChunk(usable.data(), usableCount, start, count, n, mono.data());
            appendFrame(sequenceNumber, static_cast<std::size_t>(count));
            flush();
        }
        start += count;
    }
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
