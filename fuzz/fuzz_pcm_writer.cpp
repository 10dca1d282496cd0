// Feeds the writer arbitrary buffer lists (buffer and channel counts, byte sizes, null data, any
// sample bits) while a reader stalls or catches up at random, and checks that descriptor 1 carries
// whole valid frames whose samples are exactly those of the chunks they claim to be.
#include "WriterTestSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/ioctl.h>

using namespace quillcast;
using namespace quillcast::test;

namespace {

// All inputs share this pipe, so each one has to leave it empty or the next would decode stale
// bytes.
StdoutToPipe* output;  // descriptor 1 is its write end for the whole run

// Aborts so that libFuzzer keeps the input as a crash, in builds with NDEBUG too. The message goes
// to stderr because descriptor 1 is the pipe under test.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_pcm_writer: %s\n", what);
        std::abort();
    }
}

// Counts the bytes waiting in the pipe without taking them, so a later drain still decodes them.
std::size_t readable(int fd) {
    int count = 0;
    ::ioctl(fd, FIONREAD, &count);
    return static_cast<std::size_t>(count);
}

TestBuffer fuzzedBuffer(FuzzedDataProvider& input, const std::vector<std::uint32_t>& pattern) {
    const auto channelByte = input.ConsumeIntegral<std::uint8_t>();
    // The high bit selects a wide range of 0 to 127 channels, otherwise 0 to 3 come up: 0x07 gives
    // 3, while 0xc1 gives 65, one more than the writer accepts.
    const UInt32 channels = (channelByte & 0x80) ? (channelByte & 0x7f) : (channelByte % 4);
    // The cap below keeps a buffer within 2^18 floats: at 127 channels at most 2064 sample frames
    // remain.
    std::size_t sampleFrames = input.ConsumeIntegralInRange<std::size_t>(0, 20000);
    if (channels > 0)
        sampleFrames = std::min(sampleFrames, std::size_t(1 << 18) / channels);

    // A buffer of zero channels still gets storage as if it had one, so the writer meets data and
    // a size that it must skip for the channel count alone.
    TestBuffer buffer(channels, std::vector<float>(sampleFrames * std::max<UInt32>(channels, 1)));
    if (!pattern.empty()) {
        // Starting the pattern at a different place lets buffers of one input differ at the cost
        // of one byte. The words are copied as bits, so NaN payloads arrive unchanged.
        const std::size_t shift = input.ConsumeIntegral<std::uint8_t>();
        for (std::size_t i = 0; i < buffer.samples.size(); ++i)
            std::memcpy(&buffer.samples[i], &pattern[(i + shift) % pattern.size()], sizeof(float));
    }
    const auto sizeByte = input.ConsumeIntegral<std::uint8_t>();
    const auto bytes = static_cast<UInt32>(buffer.samples.size() * sizeof(float));
    // The top two bits pick the case, the low six how many bytes to cut. 0x45 cuts 5: ten stereo
    // sample frames shrink from 80 to 75 bytes, of which 75 / 8 = 9 are whole. The min keeps the
    // unsigned size from wrapping.
    switch (sizeByte >> 6) {
    case 0: buffer.byteSize = bytes; break;
    case 1: buffer.byteSize = bytes - std::min<UInt32>(bytes, sizeByte & 0x3f); break;  // a partial sample frame
    case 2: buffer.byteSize = 0; break;
    case 3: buffer.nullData = true; break;
    }
    return buffer;
}

}  // namespace

// Runs once before the first input, so descriptor 1 is already the pipe when a writer makes it
// non-blocking.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    output = new StdoutToPipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::uint32_t> pattern(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    for (std::uint32_t& bits : pattern)
        bits = input.ConsumeIntegral<std::uint32_t>();

    int failures = 0;
    auto writer = std::make_unique<PCMWriter>(48000, [&] { ++failures; });
    FrameDecoder decoder;
    std::map<std::uint32_t, std::vector<float>> chunks;  // by sequence number
    std::vector<std::uint32_t> mustAppear;
    std::uint32_t nextSequence = 0;
    std::vector<Frame> frames;

    auto drain = [&] {
        std::vector<unsigned char> bytes;
        output->read(bytes);
        for (Frame& frame : decodeFrames(decoder, bytes))
            frames.push_back(std::move(frame));
        return bytes.size();
    };
    // Reader and writer both caught up: nothing is left pending afterwards.
    auto settle = [&] {
        // The first drain makes room in the pipe, the empty list makes append flush what it still
        // holds, and the second drain collects that. An empty list takes no sequence number, so
        // the numbering here stays in step.
        drain();
        writer->append(BufferList().get());
        drain();
        check(!decoder.midFrame(), "a frame was left unfinished after the reader caught up");
    };

    const int deliveries = input.ConsumeIntegralInRange(1, 4);
    for (int d = 0; d < deliveries && input.remaining_bytes() > 0; ++d) {
        const auto countByte = input.ConsumeIntegral<std::uint8_t>();
        // 248 to 255 give 60 to 67 buffers, on both sides of the limit of 64 channels when they
        // are mono; lower bytes give 0 to 5.
        const std::size_t bufferCount = countByte >= 248 ? 60 + (countByte & 7) : countByte % 6;
        std::vector<TestBuffer> buffers;
        for (std::size_t b = 0; b < bufferCount; ++b)
            buffers.push_back(fuzzedBuffer(input, pattern));
        const BufferList list(std::move(buffers));
        const ExpectedDelivery expected = expectedDelivery(list.get());

        // 0 leaves the pipe as it is, 1 empties it but not the writer, 2 empties both.
        const int reader = input.ConsumeIntegralInRange(0, 2);
        bool remainderPending = false;
        if (reader == 1) {
            drain();
            // Half a frame in the decoder after a drain means the writer still holds the rest of
            // it.
            remainderPending = decoder.midFrame();
        } else if (reader == 2) {
            // Only the first chunk of the delivery is promised: it may fill the pipe, and then
            // later ones are dropped.
            settle();
            if (!expected.chunks.empty())
                mustAppear.push_back(nextSequence);  // nothing pending, so this chunk goes out
        }
        writer->append(list.get());
        if (reader != 0 && expected.chunks.empty()) {
            // Only a delivery that flushes lets a pending remainder out; none writes a frame.
            const std::size_t written = readable(output->readEnd());
            // The pipe was emptied just before append, so what is readable now was written by it.
            // A delivery over the channel limit returns before any flush, and after settle() there
            // is nothing to flush.
            if (!expected.flushes || reader == 2)
                check(written == 0, "a delivery without a chunk wrote");
            else if (remainderPending)
                check(written > 0, "a delivery without audio did not let the pending frame out");
        }
        // Chunks that the writer drops are numbered too, as append takes the number before it
        // tries to write.
        for (const std::vector<float>& chunk : expected.chunks)
            chunks[nextSequence++] = chunk;
    }
    // Lets the last pending frame out while the writer still exists, and empties the pipe for the
    // next input.
    settle();
    writer.reset();

    check(failures == 0, "onFailure was called");
    check(decoder.error() == FrameDecoder::Error::none, FrameDecoder::describe(decoder.error()));
    check(frames.size() <= chunks.size(), "more frames than chunks");
    // A new writer has nothing pending, so its first chunk is framed however slow the reader is.
    if (!chunks.empty())
        check(!frames.empty() && frames.front().sequence == 0, "the first chunk did not become a frame");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Dropped chunks leave gaps, so 0, 3, 4 passes, while a repeated or falling number does
        // not.
        check(i == 0 || frames[i].sequence > frames[i - 1].sequence, "sequence numbers out of order");
        const auto chunk = chunks.find(frames[i].sequence);
        check(chunk != chunks.end(), "a frame with the number of no chunk");
        check(frames[i].sampleRate == 48000, "wrong sample rate");
        check(bitsOf(frames[i].samples) == bitsOf(chunk->second), "samples differ from the plain arithmetic");
    }
    for (std::uint32_t sequence : mustAppear) {
        bool found = false;
        for (const Frame& frame : frames)
            found = found || frame.sequence == sequence;
        check(found, "a chunk that found nothing pending was dropped");
    }
    return 0;
}
