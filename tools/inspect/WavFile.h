// The --wav file: a RIFF/WAVE file of IEEE float mono samples. The header is written up front with
// zero sizes and patched at the end; the fmt chunk carries cbSize and a fact chunk follows, as
// non-PCM formats want.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>

namespace quillcast::inspect {

class WavFile {
public:
    static constexpr std::size_t kHeaderBytes = 58;
    // RIFF sizes are 32-bit: stop taking samples where the file would outgrow them.
    static constexpr std::uint64_t kMaxDataBytes = (std::numeric_limits<std::uint32_t>::max() - kHeaderBytes) & ~3ULL;

    // Creates the file; says why on standard error when it cannot.
    bool open(const char* path);
    bool isOpen() const { return file != nullptr; }

    void write(std::span<const float> samples);

    // Patches the sizes and the rate and closes the file, or removes it when no frame arrived,
    // saying so on standard error, as it does a failed write (false) or a file cut at the size limit.
    bool close(std::uint64_t frames, std::uint32_t sampleRate);

private:
    bool finish(std::uint32_t sampleRate);
    void put32(std::uint32_t value);
    void put16(std::uint16_t value);
    void tag(const char (&name)[5]);
    void writeHeader(std::uint64_t bytes);

    const char* path = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t dataBytes = 0;
    std::uint32_t rate = 0;
    bool reachedLimit = false;
};

}  // namespace quillcast::inspect
