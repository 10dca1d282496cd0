#include "FrameDecoder.h"

#include "PCMWriter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillcast {
namespace {

std::uint32_t getLE32(const unsigned char* in) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

}  // namespace

const char* FrameDecoder::describe(Error error) {
    switch (error) {
    case Error::none: return "no error";
    case Error::badMagic: return "frame does not start with QCAP";
    case Error::badSampleRate: return "sample rate outside 8000..192000 Hz";
    case Error::badFrameCount: return "sample count outside 1..8192";
    case Error::sampleRateChanged: return "sample rate changed within the stream";
    }
    return "unknown error";
}

std::size_t FrameDecoder::take(const unsigned char* bytes, std::size_t size) {
    if (buffer_.size() < kMaxPCMFrameBytes)
        buffer_.resize(kMaxPCMFrameBytes);
    const std::size_t taken = std::min(size, need_ - fill_);
    std::memcpy(buffer_.data() + fill_, bytes, taken);
    fill_ += taken;
    if (fill_ < need_)
        return taken;
    if (need_ == kFrameHeaderBytes) {
        if (!checkHeader())
            return taken;
        need_ = kFrameHeaderBytes + 4 * std::size_t(getLE32(buffer_.data() + 8));
        return taken;
    }

    const std::uint32_t count = getLE32(buffer_.data() + 8);
    const std::uint32_t sequence = getLE32(buffer_.data() + 12);
    samples_.resize(count);
    for (std::uint32_t j = 0; j < count; ++j)
        samples_[j] = std::bit_cast<float>(getLE32(buffer_.data() + kFrameHeaderBytes + 4 * j));
    const std::uint32_t gap = frames_ == 0 ? sequence : sequence - lastSequence_ - 1;
    frame_ = {sampleRate_, sequence, gap, std::span<const float>(samples_)};
    dropped_ += gap;
    lastSequence_ = sequence;
    ++frames_;
    frameReady_ = true;
    fill_ = 0;
    need_ = kFrameHeaderBytes;
    return taken;
}

bool FrameDecoder::checkHeader() {
    const unsigned char* header = buffer_.data();
    const std::uint32_t rate = getLE32(header + 4);
    const std::uint32_t count = getLE32(header + 8);
    if (std::memcmp(header, kFrameMagic, sizeof kFrameMagic) != 0)
        error_ = Error::badMagic;
    else if (rate < 8000 || rate > 192000)
        error_ = Error::badSampleRate;
    else if (count < 1 || count > kMaxChunkFrames)
        error_ = Error::badFrameCount;
    else if (frames_ > 0 && rate != sampleRate_)
        error_ = Error::sampleRateChanged;
    if (error_ != Error::none)
        return false;
    sampleRate_ = rate;
    return true;
}

}  // namespace quillcast
