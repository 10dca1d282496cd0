// Helpers shared by the writer's tests, fuzz target and benchmark: buffer lists built from plain
// vectors, the mix written the plain way, and descriptor 1 pointed at a pipe or file for a while.
#pragma once

#include "FrameDecoder.h"
#include "PCMWriter.h"
#include "StdoutPipe.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace quillcast::test {

// One buffer of a delivery: interleaved samples of `channels` channels. byteSize defaults to all
// the samples; nullData hands over a null mData with the same byteSize.
struct TestBuffer {
    TestBuffer(UInt32 channels, std::vector<float> samples, std::optional<UInt32> byteSize = std::nullopt,
               bool nullData = false)
        : channels(channels), samples(std::move(samples)), byteSize(byteSize), nullData(nullData) {}
    UInt32 channels;
    std::vector<float> samples;
    std::optional<UInt32> byteSize;
    bool nullData;
};

inline TestBuffer constantBuffer(UInt32 channels, std::size_t sampleFrames, float value) {
    return {channels, std::vector<float>(sampleFrames * channels, value), std::nullopt, false};
}

// An AudioBufferList with any number of buffers (the type itself declares one), owning its samples.
class BufferList {
public:
    BufferList() : BufferList(std::vector<TestBuffer>{}) {}
    explicit BufferList(std::vector<TestBuffer> testBuffers) : buffers(std::move(testBuffers)) {
        const std::size_t bytes = std::max(sizeof(AudioBufferList),
                                           offsetof(AudioBufferList, mBuffers) + buffers.size() * sizeof(AudioBuffer));
        storage.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
        auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
        list->mNumberBuffers = static_cast<UInt32>(buffers.size());
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            TestBuffer& buffer = buffers[i];
            list->mBuffers[i].mNumberChannels = buffer.channels;
            list->mBuffers[i].mDataByteSize =
                buffer.byteSize ? *buffer.byteSize : static_cast<UInt32>(buffer.samples.size() * sizeof(float));
            list->mBuffers[i].mData = buffer.nullData ? nullptr : buffer.samples.data();
        }
    }
    BufferList(const BufferList&) = delete;
    BufferList& operator=(const BufferList&) = delete;

    const AudioBufferList* get() const { return reinterpret_cast<const AudioBufferList*>(storage.data()); }

private:
    std::vector<TestBuffer> buffers;
    std::vector<std::uint64_t> storage;
};

// What one delivery must produce: whether it lets pending output drain, and its chunks' samples.
struct ExpectedDelivery {
    bool flushes = false;
    std::vector<std::vector<float>> chunks;
};

// The downmix and framing rules, written the plain way: usable buffers first, then T and F, then
// every finite term divided by n on its own and added in buffer, then channel order to +0.0.
inline ExpectedDelivery expectedDelivery(const AudioBufferList* list) {
    std::vector<AudioBuffer> usable;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        const AudioBuffer& buffer = list->mBuffers[i];
        if (buffer.mNumberChannels != 0 && buffer.mDataByteSize != 0 && buffer.mData != nullptr)
            usable.push_back(buffer);
    }
    if (usable.empty())
        return {true, {}};
    std::int64_t total = 0;
    for (const AudioBuffer& buffer : usable)
        total += buffer.mNumberChannels;
    if (total < 1 || total > 64)
        return {};
    std::int64_t sampleFrames = INT64_MAX;
    for (const AudioBuffer& buffer : usable)
        sampleFrames =
            std::min(sampleFrames, std::int64_t(buffer.mDataByteSize) / (std::int64_t(buffer.mNumberChannels) * 4));
    if (sampleFrames <= 0)
        return {};

    ExpectedDelivery expected{true, {}};
    const float n = static_cast<float>(total);
    for (std::int64_t start = 0; start < sampleFrames; start += 8192) {
        const std::int64_t count = std::min<std::int64_t>(sampleFrames - start, 8192);
        std::vector<float> mono(static_cast<std::size_t>(count), 0.0f);
        for (const AudioBuffer& buffer : usable) {
            const std::int64_t c = buffer.mNumberChannels;
            const auto* d = static_cast<const float*>(buffer.mData);
            for (std::int64_t j = 0; j < count; ++j)
                for (std::int64_t k = 0; k < c; ++k) {
                    const float x = d[(start + j) * c + k];
                    if (std::fabs(x) <= FLT_MAX)
                        mono[j] = mono[j] + x / n;
                }
        }
        expected.chunks.push_back(std::move(mono));
    }
    return expected;
}

inline std::vector<std::uint32_t> bitsOf(const std::vector<float>& samples) {
    std::vector<std::uint32_t> bits;
    for (float sample : samples)
        bits.push_back(std::bit_cast<std::uint32_t>(sample));
    return bits;
}

// An unnamed temporary file: a sink that never pushes back.
class TempFile {
public:
    TempFile() : file(std::tmpfile()) {
        if (!file)
            std::abort();
    }
    ~TempFile() { std::fclose(file); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return ::fileno(file); }
    std::vector<unsigned char> contents() const {
        const off_t size = ::lseek(fd(), 0, SEEK_END);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max<off_t>(size, 0)));
        if (!bytes.empty() && ::pread(fd(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
            bytes.clear();
        return bytes;
    }

private:
    std::FILE* file;
};

// A writer whose descriptor 1 is `sink` only while it runs (construction included), so the test
// framework's own output never lands in the stream.
class WriterOnSink {
public:
    explicit WriterOnSink(int descriptor, std::uint32_t sampleRate = 48000) : sink(descriptor) {
        StdoutRedirect redirect(sink);
        owned = std::make_unique<PCMWriter>(sampleRate, [this] { ++failureCount; });
    }
    void append(const AudioBufferList* list, const AudioTimeStamp* time = nullptr) {
        StdoutRedirect redirect(sink);
        owned->append(list, time);
    }
    void append(const BufferList& list, const AudioTimeStamp* time = nullptr) { append(list.get(), time); }
    void release() { owned.reset(); }
    PCMWriter& writer() { return *owned; }
    int failures() const { return failureCount; }

private:
    int sink;
    int failureCount = 0;
    std::unique_ptr<PCMWriter> owned;
};

struct Frame {
    std::uint32_t sampleRate;
    std::uint32_t sequence;
    std::vector<float> samples;
};

// Decodes bytes into frames; the decoder keeps its state, so a stream may come in pieces.
inline std::vector<Frame> decodeFrames(FrameDecoder& decoder, const std::vector<unsigned char>& bytes) {
    std::vector<Frame> frames;
    decoder.feed(bytes.data(), bytes.size(), [&](const DecodedFrame& frame) {
        frames.push_back({frame.sampleRate, frame.sequence, {frame.samples.begin(), frame.samples.end()}});
    });
    return frames;
}

}  // namespace quillcast::test

namespace quillcast {
// Reaches the writer's sequence counter, so a test can start it near the wrap.
struct PCMWriterTestPeer {
    static void setSequence(PCMWriter& writer, std::uint32_t value) { writer.sequence = value; }
};
}  // namespace quillcast
