// Reader of the PCM frame stream: validates each frame and counts the chunks dropped between
// frames. Fed bytes in whatever pieces they arrive; the inspection tool and the tests use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillcast {

struct DecodedFrame {
    std::uint32_t sampleRate;
    std::uint32_t sequence;
    std::uint32_t droppedBefore;  // chunks missing between the previous frame and this one
    std::span<const float> samples;  // valid during the onFrame call only
};

class FrameDecoder {
public:
    enum class Error { none, badMagic, badSampleRate, badFrameCount, sampleRateChanged };

    // Decodes every whole frame in the bytes seen so far and calls onFrame for each, in order.
    // Returns false once the stream is corrupt; error() then says why and nothing more decodes.
    template <class OnFrame>
    bool feed(const void* data, std::size_t size, OnFrame&& onFrame) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0 && error_ == Error::none) {
            const std::size_t taken = take(bytes, size);
            bytes += taken;
            size -= taken;
            if (frameReady_) {
                frameReady_ = false;
                onFrame(frame_);
            }
        }
        return error_ == Error::none;
    }

    Error error() const { return error_; }
    static const char* describe(Error error);
    // True when the bytes so far end inside a frame: at the end of a stream, a cut-short tail.
    bool midFrame() const { return fill_ > 0; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t droppedChunks() const { return dropped_; }
    std::uint32_t sampleRate() const { return sampleRate_; }

private:
    std::size_t take(const unsigned char* bytes, std::size_t size);
    bool checkHeader();

    std::vector<unsigned char> buffer_;  // the frame being assembled
    std::size_t fill_ = 0;
    std::size_t need_ = 16;
    std::vector<float> samples_;
    DecodedFrame frame_{};
    bool frameReady_ = false;
    Error error_ = Error::none;
    std::uint64_t frames_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t lastSequence_ = 0;
};

}  // namespace quillcast
