/*
 * Writes a fixed-size header, appends samples behind it, and at the end seeks back to write the
 * header again with the real sizes and rate. Write errors aren't checked call by call: the
 * stream's error flag keeps them until the file is finished. The order is open, any number of
 * writes, then one close, and writes need an open file.
 */
#include "WavFile.h"

#include <bit>
#include <cerrno>
#include <cstring>

namespace quillcast::inspect {

bool WavFile::open(const char* filePath) {
    // Only the pointer is kept, so the string must outlive the close, which uses it again.
    path = filePath;
    file = std::fopen(path, "wb");
    if (file) {
        std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
        writeHeader(0);
        if (!std::ferror(file))
            return true;
    }
    std::fprintf(stderr, "quillcast-inspect: cannot write %s: %s\n", path, std::strerror(errno));
    return false;
}

void WavFile::write(std::span<const float> samples) {
    // Both terms are multiples of 4, so this counts whole samples. Once it reaches 0, later calls
    // write nothing.
    const std::uint64_t room = (kMaxDataBytes - dataBytes) / 4;
    if (samples.size() > room) {
        samples = samples.first(room);
        reachedLimit = true;
    }
    if constexpr (std::endian::native == std::endian::little) {
        std::fwrite(samples.data(), 4, samples.size(), file);
    } else {
        for (const float sample : samples)
            put32(std::bit_cast<std::uint32_t>(sample));
    }
    dataBytes += 4 * samples.size();
}

bool WavFile::close(std::uint64_t frames, std::uint32_t sampleRate) {
    if (frames == 0) {
        // The file is closed before it is removed; whether the patching worked no longer matters.
        finish(0);
        std::remove(path);
        std::fprintf(stderr, "quillcast-inspect: no frames arrived; %s not written\n", path);
    } else if (!finish(sampleRate)) {
        std::fprintf(stderr, "quillcast-inspect: writing %s failed: %s\n", path, std::strerror(errno));
        return false;
    } else if (reachedLimit) {
        std::fprintf(stderr, "quillcast-inspect: %s holds only the first 4 GiB of audio (the WAV size limit)\n", path);
    }
    return true;
}

// Patches the sizes and the rate, closes the file; false when any write failed.
bool WavFile::finish(std::uint32_t sampleRate) {
    bool ok = !std::ferror(file) && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        rate = sampleRate;
        writeHeader(dataBytes);
        ok = !std::ferror(file);
    }
    // fclose comes first in the condition so that it runs even after a failure, and its own result
    // counts because it flushes the last buffered bytes.
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    return ok;
}

void WavFile::put32(std::uint32_t value) {
    // Shifts give little-endian order on any host: 48000 (0xBB80) becomes 80 BB 00 00.
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

void WavFile::put16(std::uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    std::fwrite(bytes, 1, 2, file);
}

void WavFile::tag(const char (&name)[5]) { std::fwrite(name, 1, 4, file); }

void WavFile::writeHeader(std::uint64_t bytes) {
    const auto data = static_cast<std::uint32_t>(bytes);
    tag("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 1000 data bytes give 1050.
    put32(static_cast<std::uint32_t>(kHeaderBytes - 8 + data));
    tag("WAVE");
    tag("fmt ");
    put32(18);
    put16(3);  // IEEE float
    put16(1);  // mono
    put32(rate);
    put32(rate * 4);  // bytes per second
    put16(4);         // bytes per sample frame
    put16(32);        // bits per sample
    put16(0);         // no extension
    tag("fact");
    put32(4);
    put32(data / 4);  // sample frames
    tag("data");
    put32(data);
}

}  // namespace quillcast::inspect
