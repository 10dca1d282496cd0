// Reader of the PCM frame stream: validates each frame and counts the chunks dropped between
// frames. Fed bytes in whatever pieces they arrive; the inspection tool and the tests use it.
#pragma once

#include "StreamFormat.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillcast {

struct DecodedFrame {
    std::uint32_t sampleRate;
    std::uint32_t sequence;
    std::uint32_t droppedBefore;     // chunks missing between the previous frame and this one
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
        while (size > 0 && failure == Error::none) {
            const std::size_t taken = take(bytes, size);
            bytes += taken;
            size -= taken;
            if (frameReady) {
                frameReady = false;
                onFrame(frame);
            }
        }
        return failure == Error::none;
    }

    Error error() const { return failure; }
    static const char* describe(Error error);
    // True when the bytes so far end inside a frame: at the end of a stream, a cut-short tail.
    bool midFrame() const { return fill > 0; }
    std::uint64_t frames() const { return decodedFrames; }
    std::uint64_t droppedChunks() const { return dropped; }
    std::uint32_t sampleRate() const { return rate; }

private:
    std::size_t take(const unsigned char* bytes, std::size_t size);
    bool checkHeader();

    std::vector<unsigned char> buffer;  // the frame being assembled
    std::size_t fill = 0;
    std::size_t need = kFrameHeaderBytes;
    std::vector<float> samples;
    DecodedFrame frame{};
    bool frameReady = false;
    Error failure = Error::none;
    std::uint64_t decodedFrames = 0;
    std::uint64_t dropped = 0;
    std::uint32_t rate = 0;
    std::uint32_t lastSequence = 0;
};

}  // namespace quillcast
