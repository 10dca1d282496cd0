/*
 * Rebuilds frames from bytes cut at any point. take() fills one buffer up to need, which is first
 * the header and, once checkHeader() accepts it, the whole frame. It then sets frameReady, and
 * feed() hands the frame out before calling take() again, because the samples vector is reused. A
 * failure is never cleared, so decoding ends there.
 */
#include "FrameDecoder.h"

#include "StreamFormat.h"

#include <string>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillcast {
namespace {

std::uint32_t getLE32(const unsigned char* in) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

}  // namespace

const char* FrameDecoder::describe(Error error) {
    switch (error) {
    case Error::none: return "no error";
    case Error::badMagic: return "frame does not start with QCAP";
    case Error::badSampleRate: {
        // Static, so the returned pointer stays valid after the call.
        static const std::string text =
            "sample rate outside " + std::to_string(kMinSampleRate) + ".." + std::to_string(kMaxSampleRate) + " Hz";
        return text.c_str();
    }
    case Error::badFrameCount: {
        static const std::string text = "sample count outside 1.." + std::to_string(kMaxChunkFrames);
        return text.c_str();
    }
    case Error::sampleRateChanged: return "sample rate changed within the stream";
    }
    return "unknown error";
}

std::size_t FrameDecoder::take(const unsigned char* bytes, std::size_t size) {
    if (buffer.size() < kMaxPCMFrameBytes)
        buffer.resize(kMaxPCMFrameBytes);
    // Stops at need, so bytes of the next frame wait for another call from feed().
    const std::size_t taken = std::min(size, need - fill);
    std::memcpy(buffer.data() + fill, bytes, taken);
    fill += taken;
    if (fill < need)
        return taken;
    // need tells the two stages apart, which works because checkHeader() refuses a count of 0: a
    // whole frame is always longer than its header.
    if (need == kFrameHeaderBytes) {
        if (!checkHeader())
            return taken;
        need = kFrameHeaderBytes + 4 * std::size_t(getLE32(buffer.data() + 8));
        return taken;
    }

    const std::uint32_t count = getLE32(buffer.data() + 8);
    const std::uint32_t sequence = getLE32(buffer.data() + 12);
    samples.resize(count);
    for (std::uint32_t j = 0; j < count; ++j)
        samples[j] = std::bit_cast<float>(getLE32(buffer.data() + kFrameHeaderBytes + 4 * j));
    // After number 4, number 7 means 2 dropped chunks. Unsigned arithmetic carries this over the
    // wrap: 0 after 0xffffffff gives 0. The first frame counts from 0, so its own number is the
    // gap.
    const std::uint32_t gap = decodedFrames == 0 ? sequence : sequence - lastSequence - 1;
    frame = {rate, sequence, gap, std::span<const float>(samples)};
    dropped += gap;
    lastSequence = sequence;
    ++decodedFrames;
    frameReady = true;
    fill = 0;
    need = kFrameHeaderBytes;
    return taken;
}

bool FrameDecoder::checkHeader() {
    const unsigned char* header = buffer.data();
    const std::uint32_t headerRate = getLE32(header + 4);
    const std::uint32_t count = getLE32(header + 8);
    if (std::memcmp(header, kFrameMagic, sizeof kFrameMagic) != 0)
        failure = Error::badMagic;
    else if (headerRate < kMinSampleRate || headerRate > kMaxSampleRate)
        failure = Error::badSampleRate;
    else if (count < 1 || count > kMaxChunkFrames)
        failure = Error::badFrameCount;
    else if (decodedFrames > 0 && headerRate != rate)
        failure = Error::sampleRateChanged;
    if (failure != Error::none)
        return false;
    rate = headerRate;
    return true;
}

}  // namespace quillcast
