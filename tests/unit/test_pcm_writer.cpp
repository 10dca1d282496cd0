// The writer against real descriptors: downmix values, framing and numbering on a file that
// takes everything, back-pressure on a pipe whose reader stalls.
#include "WriterTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace quillcast;
using namespace quillcast::test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();
// A frame on the wire is 16 bytes of header and one 4-byte float per sample frame. A chunk holds
// at most 8192 sample frames, so the largest frame is 32784 bytes.
constexpr std::size_t kFullFrameBytes = 16 + 4 * 8192;

// Everything one append wrote to a fresh writer on a file.
std::vector<Frame> framesOfOneDelivery(const BufferList& list, FrameDecoder& decoder) {
    TempFile file;
    // The writer is new for each call, so its numbering starts at 0 and no earlier delivery can
    // leave a pending frame or a time line behind.
    WriterOnSink writer(file.fd());
    writer.append(list);
    EXPECT_EQ(writer.failures(), 0);
    return decodeFrames(decoder, file.contents());
}

// Consecutive values make a slice taken from the wrong place show at once. At the sizes used here,
// up to 20000, floats hold whole and half steps exactly.
std::vector<float> ramp(std::size_t size, float from = 0.0f) {
    std::vector<float> values(size);
    for (std::size_t i = 0; i < size; ++i)
        values[i] = from + static_cast<float>(i);
    return values;
}

// `expected` holds the mono result, one value per sample frame. It is compared bit by bit, so the
// sign of a zero and the last bit of a rounding both matter.
struct DownmixCase {
    const char* name;
    std::vector<TestBuffer> buffers;
    std::vector<float> expected;
};

TEST(PCMWriterDownmix, MixesEveryLayoutToTheMeanOfFiniteSamples) {
    std::vector<TestBuffer> sixtyFourMono;
    for (int i = 0; i < 64; ++i)
        sixtyFourMono.push_back(constantBuffer(1, 2, 1.0f));
    std::vector<float> sixtyFourChannels(64, 1.0f);
    // One odd channel at the very end shows whether the 64th is read at all: (63 * 1 + 64) / 64 =
    // 1.984375, which is 0x1.fcp+0.
    sixtyFourChannels[63] = 64.0f;

    // In the first row n stays 2 throughout: (0.5, NaN) gives 0.25, not 0.5, and two infinities
    // give 0. In the row of unusable buffers, 40 and 63 channels would push the total past the
    // limit of 64 if they counted, and the delivery would yield no chunk.
    const std::vector<DownmixCase> cases = {
        {"interleaved stereo; NaN and infinities are silence but still count in n",
         {{2, {0.5f, kNaN, kInf, -kInf, 1.0f, 0.5f, -0.0f, -0.0f}}},
         {0.25f, 0.0f, 0.75f, 0.0f}},
        {"one channel passes finite samples through; -0.0 becomes +0.0",
         {{1, {-0.0f, 1.5f, kNaN, kInf, -kInf, kTiny, FLT_MAX, -FLT_MAX}}},
         {0.0f, 1.5f, 0.0f, 0.0f, 0.0f, kTiny, FLT_MAX, -FLT_MAX}},
        {"single-channel buffers", {{1, {1.0f, -2.0f}}, {1, {0.5f, 1.0f}}}, {0.75f, -0.5f}},
        // (0.1 + 0.2 + 0.3) / 3 and 0x1.000004p+0 * (1/3) round differently.
        {"each term is divided by n on its own, added in channel order",
         {{3, {0.1f, 0.2f, 0.3f, 0x1.000004p+0f, 0.0f, 0.0f}}},
         {0x1.99999cp-3f, 0x1.55555ap-2f}},
        {"buffers are added in list order", {{1, {0.1f}}, {2, {0.2f, 0.3f}}}, {0x1.99999cp-3f}},
        {"the reverse list order rounds differently", {{2, {0.3f, 0.2f}}, {1, {0.1f}}}, {0x1.99999ap-3f}},
        {"unusable buffers are set aside before T is summed",
         {{40, {1.0f, 1.0f}, 0u, false},
          {63, std::vector<float>(63, 9.0f), std::nullopt, true},
          {0, {9.0f, 9.0f}},
          {2, {1.0f, 0.5f}}},
         {0.75f}},
        {"64 channels in one buffer", {{64, sixtyFourChannels}}, {0x1.fcp+0f}},
        {"64 single-channel buffers", sixtyFourMono, {1.0f, 1.0f}},
        {"a trailing partial sample frame is ignored",
         {{2, {1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f}, 20u, false}},
         {1.0f, 2.0f}},
        {"unequal buffers are cut to the shortest",
         {constantBuffer(1, 512, 2.0f), constantBuffer(1, 480, 4.0f)},
         std::vector<float>(480, 3.0f)},
    };
    for (const DownmixCase& c : cases) {
        SCOPED_TRACE(c.name);
        BufferList list(c.buffers);
        FrameDecoder decoder;
        const std::vector<Frame> frames = framesOfOneDelivery(list, decoder);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].sequence, 0u);
        // Bits are compared because == on floats takes -0.0 and +0.0 for equal, and the mix must
        // give +0.0.
        EXPECT_EQ(bitsOf(frames[0].samples), bitsOf(c.expected));
    }
}

// The tuned mix against the plain arithmetic, over random layouts of up to 64 channels with
// special values mixed in.
TEST(PCMWriterDownmix, IsBitExactWithThePlainArithmetic) {
    std::mt19937 random(20261216);
    // FLT_MAX catches a mix that adds first and divides later: two of them overflow to infinity in
    // float, while terms divided by n beforehand stay finite. The denormals catch code that
    // flushes tiny values to zero.
    const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, kTiny, -kTiny, FLT_MAX, -FLT_MAX, FLT_MIN};
    for (int round = 0; round < 300; ++round) {
        const int total = 1 + static_cast<int>(random() % 64);
        // At most 700 sample frames, well under the 8192 of a chunk, so each round must give
        // exactly one frame and comparing with `chunks[0]` covers the whole delivery.
        const std::size_t sampleFrames = 1 + random() % 700;
        std::vector<TestBuffer> buffers;
        // The total is split into buffers of 1 to 8 channels until none are left. With a total of
        // 10, a first draw of 8 leaves 2, and the next buffer is capped at 2, so the sum never
        // passes the total.
        for (int left = total; left > 0;) {
            const int channels = std::min<int>(left, 1 + static_cast<int>(random() % 8));
            TestBuffer buffer{static_cast<UInt32>(channels), std::vector<float>(sampleFrames * channels)};
            for (float& x : buffer.samples) {
                // About one sample in 16 is a special value. The others lie between -0.5 and 0.5,
                // scaled by a power of two from -20 to 19, so that terms of very different size
                // meet and the order of the additions shows in the rounding.
                x = random() % 16 == 0 ? specials[random() % std::size(specials)]
                                       : std::ldexp(static_cast<float>(random()) / 4294967296.0f - 0.5f,
                                                    static_cast<int>(random() % 40) - 20);
            }
            buffers.push_back(std::move(buffer));
            left -= channels;
        }
        // The text is built before `buffers` is moved into the list, since its size can't be
        // relied on afterwards.
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(total) + " channels in " +
                     std::to_string(buffers.size()) + " buffers");
        BufferList list(std::move(buffers));
        FrameDecoder decoder;
        const std::vector<Frame> frames = framesOfOneDelivery(list, decoder);
        // The expected values are computed from the same buffer list the writer was given, so both
        // sides see identical input, special values included.
        const ExpectedDelivery expected = expectedDelivery(list.get());
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(bitsOf(frames[0].samples), bitsOf(expected.chunks[0]));
    }
}

// `counts` lists the chunk sizes that one delivery of `sampleFrames` must be cut into, in order.
struct FramingCase {
    std::size_t sampleFrames;
    std::vector<std::uint32_t> counts;
};

TEST(PCMWriterFraming, CutsLargeDeliveriesIntoConsecutivelyNumberedChunks) {
    const std::vector<FramingCase> cases = {{1, {1}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleFrames) + " sample frames");
        TempFile file;
        WriterOnSink writer(file.fd(), 44100);
        writer.append(BufferList({{1, ramp(c.sampleFrames)}}));
        // The second ramp is shifted by a half, so no sample of it equals one of the first
        // delivery and a chunk cut from the wrong delivery can't pass.
        writer.append(BufferList({{1, ramp(c.sampleFrames, 0.5f)}}));

        const std::vector<unsigned char> bytes = file.contents();
        std::size_t expectedBytes = 0;
        for (std::uint32_t count : c.counts)
            expectedBytes += 16 + 4 * count;
        // The size on the file is checked apart from the decoder. For 8193 sample frames one
        // delivery takes 32784 + 20 = 32804 bytes, and the two take 65608.
        EXPECT_EQ(bytes.size(), 2 * expectedBytes);

        FrameDecoder decoder;
        const std::vector<Frame> frames = decodeFrames(decoder, bytes);
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        EXPECT_FALSE(decoder.midFrame());
        ASSERT_EQ(frames.size(), 2 * c.counts.size());
        // The second delivery numbers on from the first; each chunk holds its own slice.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::size_t inDelivery = i % c.counts.size();
            EXPECT_EQ(frames[i].sequence, i);
            EXPECT_EQ(frames[i].sampleRate, 44100u);
            ASSERT_EQ(frames[i].samples.size(), c.counts[inDelivery]);
            // Each chunk starts 8192 samples after the one before it in the same delivery. With
            // 20000 sample frames, frame 4 is chunk 1 of the second delivery, so it runs from
            // 8192.5 to 16383.5.
            const float first = (i < c.counts.size() ? 0.0f : 0.5f) + 8192.0f * inDelivery;
            EXPECT_EQ(frames[i].samples.front(), first);
            EXPECT_EQ(frames[i].samples.back(), first + static_cast<float>(c.counts[inDelivery] - 1));
        }
    }
}

TEST(PCMWriterFraming, SequenceWrapsAfterItsLargestValue) {
    TempFile file;
    WriterOnSink writer(file.fd());
    // Getting to the wrap through append alone would take some four billion chunks, so the counter
    // is set two short of it. The 20000 sample frames then make three chunks, of which the third
    // gets number 0.
    PCMWriterTestPeer::setSequence(writer.writer(), 4294967294u);
    writer.append(BufferList({constantBuffer(1, 20000, 1.0f)}));
    writer.append(BufferList({constantBuffer(1, 1, 1.0f)}));

    FrameDecoder decoder;
    std::vector<std::uint32_t> sequences;
    for (const Frame& frame : decodeFrames(decoder, file.contents()))
        sequences.push_back(frame.sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{4294967294u, 4294967295u, 0u, 1u}));
    // The wrap itself must add nothing to this count: going from 4294967295 to 0 is a step of one,
    // not a gap.
    EXPECT_EQ(decoder.droppedChunks(), 4294967294u);  // the decoder counts the numbers before the first frame
}

// A delivery of `frames` sample frames, at `sampleTime` on the device's time line (below 0: no
// valid sample time), marked by the back end as following a lost span or not.
struct TimedDelivery {
    std::size_t frames;
    double sampleTime;
    // Marked by default, so a row that expects no gap despite the mark shows that the mark alone
    // uses up no numbers.
    bool markedLost = true;
};

struct LostSpanCase {
    const char* name;
    std::vector<TimedDelivery> deliveries;
    std::vector<std::uint32_t> sequences;
};

TEST(PCMWriterFraming, AJumpMarkedLostUsesUpNumbersAtTheLastChunkSize) {
    // The gap runs from the end of one delivery to the start of the next, divided by the last
    // chunk's size and rounded. In the second row 350 - 100 = 250 lost, 2.5 chunks, rounded to 3:
    // numbers 1 to 3 are used up and the next chunk is 4.
    const std::vector<LostSpanCase> cases = {
        {"contiguous times use none", {{100, 0}, {100, 100}, {50, 200}}, {0, 1, 2}},
        {"250 lost at 100 a chunk: 3", {{100, 0}, {100, 350}}, {0, 4}},
        // 250 used 300: the next 160 lost count as 110, one chunk, not two.
        {"what rounding leaves over is carried", {{100, 0}, {100, 350}, {100, 610}}, {0, 4, 6}},
        {"less than half a chunk uses none", {{100, 0}, {100, 149}}, {0, 1}},
        // The last chunk of 8292 frames is 100 long.
        {"the size is that of the last chunk cut", {{8292, 0}, {100, 8292 + 250}}, {0, 1, 5}},
        // Backwards, or after a delivery without a valid time: the time line starts again there.
        {"no gap without a mark to measure from", {{100, 1000}, {100, 50}, {100, -1}, {100, 5000}}, {0, 1, 2, 3}},
        // Nothing said the audio was due (a paused device, sleep): the time line goes on from there.
        {"no gap for a jump without a sign", {{100, 0}, {100, 100'000, false}, {100, 100'350}}, {0, 1, 5}},
    };
    for (const LostSpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        WriterOnSink writer(file.fd());
        for (const TimedDelivery& delivery : c.deliveries) {
            AudioTimeStamp time{};
            time.mSampleTime = delivery.sampleTime;
            // The lost mark travels in the same flag word as the system's own validity bit. A
            // negative time clears the whole word, so such a delivery carries no mark either,
            // whatever `markedLost` says.
            time.mFlags = delivery.sampleTime < 0
                              ? 0
                              : kAudioTimeStampSampleTimeValid | (delivery.markedLost ? kDeliveryLostSpan : 0);
            writer.append(BufferList({constantBuffer(1, delivery.frames, 1.0f)}), &time);
        }
        FrameDecoder decoder;
        std::vector<std::uint32_t> sequences;
        for (const Frame& frame : decodeFrames(decoder, file.contents()))
            sequences.push_back(frame.sequence);
        EXPECT_EQ(sequences, c.sequences);
    }
}

TEST(PCMWriterOutput, SwitchesStandardOutputToNonBlockingForGood) {
    Pipe pipe;
    // The pipe has to start out blocking, or the check after construction would prove nothing.
    ASSERT_EQ(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
    auto writer = std::make_unique<WriterOnSink>(pipe.writeEnd());
    EXPECT_NE(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(writer->failures(), 0);
    writer.reset();
    // O_NONBLOCK belongs to the open file description, not to the writer object, so it outlives
    // the writer. Destroying the writer must not switch it back.
    EXPECT_NE(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
}

// Fills the pipe with a whole frame and part of a second: the second write is a real short one.
void leaveAFramePartlyWritten(WriterOnSink& writer, Pipe& pipe, FrameDecoder& decoder, std::vector<Frame>& frames) {
    // Two full frames are 65568 bytes, so a pipe holding 65536 takes the first and all but 32
    // bytes of the second. The writer must keep that rest for a later append.
    writer.append(BufferList({constantBuffer(2, 8192, 0.0f)}));
    writer.append(BufferList({constantBuffer(2, 8192, 1.0f)}));
    std::vector<unsigned char> bytes;
    pipe.read(bytes);
    // The test depends on the pipe's capacity, so these two checks name the cause when a system's
    // pipe is too small or too large for the setup.
    ASSERT_GT(bytes.size(), kFullFrameBytes) << "the pipe takes less than a frame and a bit";
    ASSERT_LT(bytes.size(), 2 * kFullFrameBytes) << "the pipe takes two whole frames";
    for (Frame& frame : decodeFrames(decoder, bytes))
        frames.push_back(std::move(frame));
    // On return the pipe has been drained, frame 0 is in `frames`, and the decoder holds the start
    // of frame 1 while the writer holds its end. Callers must go on with this same decoder, or the
    // rest could not be joined to its start.
    ASSERT_TRUE(decoder.midFrame());
}

struct SilentDeliveryCase {
    const char* name;
    std::vector<TestBuffer> buffers;
    // Whether this delivery lets out the pending rest of a frame even though it forms no chunk
    // itself.
    bool flushes;
    bool nullList = false;
};

// Deliveries that form no chunk: some still let the pending rest of a frame out, some do nothing.
TEST(PCMWriterOutput, DeliveriesWithoutAChunkUseNoNumber) {
    std::vector<TestBuffer> sixtyFiveMono;
    for (int i = 0; i < 65; ++i)
        sixtyFiveMono.push_back(constantBuffer(1, 4, 1.0f));
    // What decides is whether any usable buffer is left. The first three rows have none and flush;
    // the last four have usable buffers but too many channels or no whole sample frame, and leave
    // the pending rest alone. A stereo sample frame is 8 bytes, so 7 or 4 bytes hold none.
    const std::vector<SilentDeliveryCase> cases = {
        {"no buffers", {}, true},
        {"no buffer list at all", {}, true, true},
        {"only unusable buffers",
         {{2, {1.0f, 1.0f}, 0u, false}, {2, {1.0f, 1.0f}, std::nullopt, true}, {0, {1.0f}}},
         true},
        {"65 channels", {constantBuffer(40, 4, 1.0f), constantBuffer(25, 4, 1.0f)}, false},
        {"65 single-channel buffers", sixtyFiveMono, false},
        {"less than one sample frame", {{2, {1.0f, 1.0f}, 7u, false}}, false},
        {"the shortest buffer has no whole sample frame",
         {constantBuffer(1, 100, 1.0f), {2, {1.0f, 1.0f}, 4u, false}},
         false},
    };
    for (const SilentDeliveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        WriterOnSink writer(pipe.writeEnd());
        FrameDecoder decoder;
        std::vector<Frame> frames;
        leaveAFramePartlyWritten(writer, pipe, decoder, frames);
        // A failed ASSERT inside the helper returns only from the helper. Without this check the
        // test would run on without a pending frame and report misleading errors.
        if (HasFatalFailure())
            return;

        if (c.nullList)
            writer.append(nullptr);
        else
            writer.append(BufferList(c.buffers));
        std::vector<unsigned char> bytes;
        pipe.read(bytes);
        for (Frame& frame : decodeFrames(decoder, bytes))
            frames.push_back(std::move(frame));
        // The pipe was empty before the delivery, so any byte read now can only be the rest of
        // frame 1.
        if (c.flushes) {
            EXPECT_GT(bytes.size(), 0u);
            EXPECT_FALSE(decoder.midFrame());
        } else {
            EXPECT_EQ(bytes.size(), 0u);
        }

        // The next chunk finishes the pending frame if need be and takes the next number.
        writer.append(BufferList({constantBuffer(1, 1, 2.0f)}));
        bytes.clear();
        pipe.read(bytes);
        for (Frame& frame : decodeFrames(decoder, bytes))
            frames.push_back(std::move(frame));
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        EXPECT_FALSE(decoder.midFrame());
        // Both kinds of row end with the same three frames: 0, the completed 1, and the new chunk
        // as 2. Had the silent delivery used a number, the last would be 3.
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1].sequence, 1u);
        EXPECT_EQ(frames[1].samples.back(), 1.0f);
        EXPECT_EQ(frames[2].sequence, 2u);
        EXPECT_EQ(frames[2].samples, std::vector<float>{2.0f});
    }
}

// A reader that stalls, reads a little or catches up, at random. Every chunk carries its own
// number as its samples, so each frame on the stream can be matched with the chunk it came from.
TEST(PCMWriterOutput, SlowReaderLosesWholeFramesSeenAsSequenceGaps) {
    constexpr std::uint32_t kDeliveries = 400;
    // One frame is 16416 bytes. A non-blocking pipe takes writes up to PIPE_BUF whole or not at
    // all; only larger ones can be cut short, which this test needs to happen.
    constexpr std::size_t kSampleFrames = 4100;  // frames above the pipe's atomic write size
    constexpr std::size_t kFrameBytes = 16 + 4 * kSampleFrames;
    Pipe pipe;
    WriterOnSink writer(pipe.writeEnd());
    FrameDecoder decoder;
    std::vector<Frame> frames;
    std::mt19937 random(7);
    int drainsEndingMidFrame = 0;

    // Reads up to `limit` bytes and decodes them. A limit may fall anywhere in a frame, as the
    // shared decoder keeps the unfinished part for the next call.
    auto take = [&](std::size_t limit) {
        std::vector<unsigned char> bytes;
        const std::size_t got = pipe.read(bytes, limit);
        for (Frame& frame : decodeFrames(decoder, bytes))
            frames.push_back(std::move(frame));
        return got;
    };

    // The loop stops one delivery short, because the last one is sent by itself after the pipe has
    // been emptied.
    for (std::uint32_t delivery = 0; delivery + 1 < kDeliveries; ++delivery) {
        writer.append(BufferList({constantBuffer(1, kSampleFrames, static_cast<float>(delivery))}));
        // Of eight draws, one reads up to two frames' worth, one catches up and six do nothing, so
        // the writer outruns the reader and has to drop chunks.
        switch (random() % 8) {
        case 0: take(1 + random() % (2 * kFrameBytes)); break;
        case 1: {
            // Catch up completely: only the rest of one frame may still be held back.
            take(SIZE_MAX);
            // With the pipe empty, a decoder still inside a frame means the writer holds the rest.
            // The count adds 1 for each such drain.
            drainsEndingMidFrame += decoder.midFrame();
            // An empty list flushes the pending rest without using a number, so the link between a
            // delivery's index and its sequence stays intact.
            writer.append(BufferList());
            EXPECT_LE(take(SIZE_MAX), kFrameBytes);
            EXPECT_FALSE(decoder.midFrame());
            break;
        }
        default: break;  // stall
        }
    }
    // Drain, flush, drain: the last chunk then meets an empty pipe and no pending frame, so it
    // must get through. A gap shows only when a later frame arrives, so drops at the very end
    // would otherwise go uncounted.
    take(SIZE_MAX);
    writer.append(BufferList());
    take(SIZE_MAX);
    writer.append(BufferList({constantBuffer(1, kSampleFrames, static_cast<float>(kDeliveries - 1))}));
    take(SIZE_MAX);

    // A full pipe is an ordinary condition for the writer: chunks are dropped, but no failure is
    // reported.
    EXPECT_EQ(writer.failures(), 0);
    EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
    EXPECT_FALSE(decoder.midFrame());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().sequence, 0u);
    EXPECT_EQ(frames.back().sequence, kDeliveries - 1);
    // Each delivery is exactly one chunk, so what arrived and what the gaps account for must add
    // up to all 400.
    EXPECT_EQ(frames.size() + decoder.droppedChunks(), kDeliveries);
    // These two checks keep the test from passing idly: at least one chunk must have been dropped
    // and at least one frame cut.
    EXPECT_GT(decoder.droppedChunks(), 0u);
    EXPECT_GT(drainsEndingMidFrame, 0) << "no short write happened";
    for (const Frame& frame : frames) {
        ASSERT_EQ(frame.samples.size(), kSampleFrames);
        // Number and samples must come from the same chunk. The last sample is checked as well,
        // since the end of a cut frame is written later and would show if another chunk's data had
        // replaced it.
        ASSERT_EQ(frame.samples.front(), static_cast<float>(frame.sequence));
        ASSERT_EQ(frame.samples.back(), static_cast<float>(frame.sequence));
    }
}

TEST(PCMWriterOutput, PartlyWrittenFrameIsFinishedBeforeTheNextAndDroppedChunksUseNumbers) {
    Pipe pipe;
    WriterOnSink writer(pipe.writeEnd());
    FrameDecoder decoder;
    std::vector<Frame> frames;
    leaveAFramePartlyWritten(writer, pipe, decoder, frames);
    if (HasFatalFailure())
        return;

    // Fill the pipe again before the reader comes back: these chunks find the frame pending.
    std::vector<unsigned char> filler(64 * 1024, 0);
    // The writer has already made the pipe non-blocking, so this write takes what fits and returns
    // instead of waiting for a reader.
    const ssize_t stuffed = ::write(pipe.writeEnd(), filler.data(), filler.size());
    ASSERT_GT(stuffed, 0);
    writer.append(BufferList({constantBuffer(1, 20000, 3.0f)}));  // chunks 2, 3, 4: dropped
    std::vector<unsigned char> discarded;
    // The filler went into an empty pipe, so it is exactly the first `stuffed` bytes. It must be
    // taken out and kept from the decoder, which would read the zeros as samples of the unfinished
    // frame.
    EXPECT_EQ(pipe.read(discarded, static_cast<std::size_t>(stuffed)), static_cast<std::size_t>(stuffed));

    writer.append(BufferList({constantBuffer(1, 3, 5.0f)}));  // chunk 5: after the rest of chunk 1
    std::vector<unsigned char> bytes;
    pipe.read(bytes);
    for (Frame& frame : decodeFrames(decoder, bytes))
        frames.push_back(std::move(frame));

    EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
    EXPECT_FALSE(decoder.midFrame());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].sequence, 1u);
    // All 8192 samples must be intact although other deliveries came in between, so the writer has
    // to hold the pending rest apart from the chunks it drops.
    EXPECT_EQ(frames[1].samples, std::vector<float>(8192, 1.0f));
    EXPECT_EQ(frames[2].sequence, 5u);
    EXPECT_EQ(frames[2].samples, std::vector<float>(3, 5.0f));
}

TEST(PCMWriterOutput, ReleasingTheWriterAbandonsAPartlyWrittenFrame) {
    Pipe pipe;
    WriterOnSink writer(pipe.writeEnd());
    FrameDecoder decoder;
    std::vector<Frame> frames;
    leaveAFramePartlyWritten(writer, pipe, decoder, frames);
    if (HasFatalFailure())
        return;
    // The pipe has been drained and has room, so the rest of the frame could be written here.
    // Reading 0 bytes shows that release does not try, and the reader is left with a cut frame.
    writer.release();
    std::vector<unsigned char> bytes;
    EXPECT_EQ(pipe.read(bytes), 0u);
    EXPECT_TRUE(decoder.midFrame());
}

}  // namespace
