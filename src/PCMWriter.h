// The writer: mixes each delivered buffer list down to mono, cuts it into PCM frames and writes
// them to standard output without ever waiting for the reader. Runs on the tap queue only; no
// locks, and no allocation after construction.
#pragma once

#include "LostAudio.h"
#include "StreamFormat.h"
#include "hardware/AudioTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace quillcast {

inline constexpr std::int64_t kMaxChannels = 64;

// A buffer of the delivery that carries audio, and its count of whole sample frames.
struct UsableBuffer {
    const float* samples;
    std::int64_t channels;
    std::int64_t sampleFrames;
};

// mono[j] = sum over buffers, then channels, of (x / n) for finite x, added in that order to +0.0
// in single precision: the exact arithmetic of the stream.
void mixChunk(const UsableBuffer* buffers, std::size_t bufferCount, std::int64_t start, std::int64_t count, float n,
              float* mono);

class PCMWriter {
public:
    // Switches descriptor 1 to non-blocking mode; if that fails the writer starts out failed and
    // has called onFailure once before the constructor returns. `signs`, if given, outlives the
    // writer: the evidence that a jump of the sample time was lost audio (LostAudio.h).
    PCMWriter(std::uint32_t sampleRate, std::function<void()> onFailure, const LossSigns* signs = nullptr);
    PCMWriter(const PCMWriter&) = delete;
    PCMWriter& operator=(const PCMWriter&) = delete;

    // One delivery of the IO block, which came at `arrival` on the host clock (0: read it from the
    // time stamp or the clock). Never blocks; a chunk that finds the previous frame still pending is
    // dropped and only uses up its sequence number. `time`, when its sample time is valid, places
    // the delivery on the device's time line: a start past where the last delivery ended is a jump,
    // and where jumpIsLost() says it was audio that was due, its frames are counted as by lose().
    // Returns the sample frames taken from the delivery (0 for none).
    std::int64_t append(const AudioBufferList* list, const AudioTimeStamp* time = nullptr, HostUsec arrival = 0);

    // `frames` sample frames that will never be delivered use up sequence numbers, at the size of
    // the last chunk cut (the frame a reader sees before the gap, unless that too was dropped):
    // round(frames / size) of them. What the rounding leaves over is carried into the next lost
    // span, so over many spans the numbers used up stay within half a chunk of what was lost.
    // Frames lost before the first chunk precede the stream and use none.
    void lose(std::int64_t frames);

private:
    friend struct PCMWriterTestPeer;  // tests start the sequence counter near its wrap

    bool flush();
    void appendFrame(std::uint32_t sequenceNumber, std::size_t count);

    alignas(16) std::array<unsigned char, kMaxPCMFrameBytes> pending{};
    std::size_t pendingLength = 0;
    std::int64_t offset = 0;
    std::uint32_t sequence = 0;
    std::int64_t lastChunkFrames = 0;
    std::int64_t lostFrames = 0;  // lost, not yet used up as sequence numbers; may be below 0
    Float64 nextSampleTime = 0;   // where the last timed delivery ended
    bool timed = false;           // nextSampleTime is known
    const LossSigns* const signs;
    LossSigns::Seen seenSigns{};  // as they were at the delivery before
    HostUsec previousArrival = 0;
    const std::uint32_t sampleRate;
    const std::function<void()> onFailure;
    bool failed = false;

    // Working arrays, reused from delivery to delivery.
    std::array<UsableBuffer, kMaxChannels> usable{};
    alignas(16) std::array<float, kMaxChunkFrames> mono{};
};

}  // namespace quillcast
