// The stream reader on hand-built byte streams: frames split anywhere, gaps, each kind of damage,
// and a stream that stops inside a frame.
#include "FrameDecoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <vector>

using namespace quillcast;

namespace {

// Header fields for one hand-built frame. The defaults describe a frame the decoder accepts, so a
// test spells out just the field it wants to differ.
struct Header {
    Header(std::uint32_t sequence, std::uint32_t sampleRate = 48000, const char* magic = "QCAP",
           std::optional<std::uint32_t> frameCount = std::nullopt)
        : sequence(sequence), sampleRate(sampleRate), magic(magic), frameCount(frameCount) {}
    std::uint32_t sequence;
    std::uint32_t sampleRate;
    const char* magic;
    std::optional<std::uint32_t> frameCount;  // default: the number of samples given
};

void putLE32(std::vector<unsigned char>& out, std::uint32_t value) {
    // Lowest byte first: 48000 is 0xBB80 and goes out as 80 BB 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void appendFrame(std::vector<unsigned char>& stream, Header header, const std::vector<float>& samples) {
    // Four bytes without a terminator, so `magic` must point to at least four characters.
    stream.insert(stream.end(), header.magic, header.magic + 4);
    putLE32(stream, header.sampleRate);
    // An explicit count changes the header alone; the samples appended below stay as given, so the
    // two can disagree.
    putLE32(stream, header.frameCount.value_or(static_cast<std::uint32_t>(samples.size())));
    putLE32(stream, header.sequence);
    for (float sample : samples)
        putLE32(stream, std::bit_cast<std::uint32_t>(sample));
}

struct Seen {
    std::uint32_t sequence;
    std::uint32_t droppedBefore;
    std::vector<float> samples;
};

// Feeds `stream` in pieces whose sizes cycle through `pieces`.
std::vector<Seen> feedInPieces(FrameDecoder& decoder, const std::vector<unsigned char>& stream,
                               const std::vector<std::size_t>& pieces, bool* ok = nullptr) {
    std::vector<Seen> seen;
    bool allOk = true;
    // `pieces` must not be empty, and a list of nothing but zeros would never end the loop. With
    // {15, 17} the cuts fall after 15, 32, 47 and 64 bytes.
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], stream.size() - at);
        // feed() stands left of the && so that it still runs after an earlier piece has failed: a
        // frame handed out past the damage would then show up in `seen`.
        allOk = decoder.feed(stream.data() + at, size, [&](const DecodedFrame& frame) {
            EXPECT_EQ(frame.sampleRate, 48000u);
            seen.push_back({frame.sequence, frame.droppedBefore, {frame.samples.begin(), frame.samples.end()}});
        }) && allOk;
        at += size;
    }
    if (ok)
        *ok = allOk;
    return seen;
}

TEST(FrameDecoder, DecodesAValidStreamInAnyPiecesAndCountsGaps) {
    std::vector<unsigned char> stream;
    appendFrame(stream, Header(0), {1.0f});
    // 8192 samples is the largest count a header may give; 8193 is refused in the damage test
    // below.
    appendFrame(stream, Header(1), std::vector<float>(8192, -2.5f));
    appendFrame(stream, Header(5), {0.5f, 0.25f});  // 2, 3 and 4 dropped
    // From 5 to here 4294967295 - 5 - 1 = 4294967289 numbers are missing.
    appendFrame(stream, Header(4294967295u), {3.0f});
    appendFrame(stream, Header(0), {4.0f});  // the wrap drops nothing

    std::mt19937 random(3);
    std::vector<std::size_t> randomPieces;
    // Sizes run from 1 to 40000 and the stream is 32868 bytes long, so one piece may hold many
    // frames or a few bytes of one.
    for (int i = 0; i < 50; ++i)
        randomPieces.push_back(1 + random() % 40000);
    // A header is 16 bytes: the first piece of 15 stops one byte short of its end, the piece of 16
    // exactly on it.
    const std::vector<std::vector<std::size_t>> splits = {{stream.size()}, {1}, {15, 17}, {16}, randomPieces};
    for (const auto& pieces : splits) {
        SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + " bytes");
        FrameDecoder decoder;
        // Starts out false, so the check below passes only if feedInPieces() has set it.
        bool ok = false;
        const std::vector<Seen> seen = feedInPieces(decoder, stream, pieces, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        EXPECT_FALSE(decoder.midFrame());
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[1].samples, std::vector<float>(8192, -2.5f));
        EXPECT_EQ(seen[2].samples, (std::vector<float>{0.5f, 0.25f}));
        const std::uint32_t sequences[] = {0, 1, 5, 4294967295u, 0};
        const std::uint32_t gaps[] = {0, 0, 3, 4294967289u, 0};
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].sequence, sequences[i]);
            EXPECT_EQ(seen[i].droppedBefore, gaps[i]);
        }
        EXPECT_EQ(decoder.frames(), 5u);
        EXPECT_EQ(decoder.droppedChunks(), 3u + 4294967289u);
        EXPECT_EQ(decoder.sampleRate(), 48000u);
    }
}

struct CorruptionCase {
    const char* name;
    Header header;
    FrameDecoder::Error error;
};

TEST(FrameDecoder, StopsAtTheFirstDamagedHeader) {
    // The limits are probed one step outside: 7999 and 192001 Hz, 0 and 8193 samples. 44100 Hz is
    // within range and fails only because the first frame said 48000.
    const std::vector<CorruptionCase> cases = {
        {"bad magic", Header(1, 48000, "QCAQ"), FrameDecoder::Error::badMagic},
        {"rate below 8000 Hz", Header(1, 7999), FrameDecoder::Error::badSampleRate},
        {"rate above 192000 Hz", Header(1, 192001), FrameDecoder::Error::badSampleRate},
        {"no samples", Header(1, 48000, "QCAP", 0u), FrameDecoder::Error::badFrameCount},
        {"more than 8192 samples", Header(1, 48000, "QCAP", 8193u), FrameDecoder::Error::badFrameCount},
        {"rate changed", Header(1, 44100), FrameDecoder::Error::sampleRateChanged},
    };
    for (const CorruptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> stream;
        appendFrame(stream, Header(0), {1.0f});
        appendFrame(stream, c.header, {2.0f});
        // An intact frame after the damaged one: it must not come out, since the decoder does not
        // look for a new start.
        appendFrame(stream, Header(2), {3.0f});

        FrameDecoder decoder;
        bool ok = true;
        // Pieces of 7 cut after byte 21, one byte into the second frame's magic, so the damage is
        // found in a header put together from several pieces.
        const std::vector<Seen> seen = feedInPieces(decoder, stream, {7}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(decoder.error(), c.error);
        EXPECT_STRNE(FrameDecoder::describe(c.error), FrameDecoder::describe(FrameDecoder::Error::none));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(decoder.frames(), 1u);
        // The error stays: a later feed() fails too and hands out nothing.
        const std::uint8_t more[4] = {};
        EXPECT_FALSE(decoder.feed(more, sizeof more, [](const DecodedFrame&) { ADD_FAILURE(); }));
    }
}

TEST(FrameDecoder, TellsAStreamCutShortInsideAFrame) {
    std::vector<unsigned char> stream;
    appendFrame(stream, Header(0), {1.0f, 2.0f});
    appendFrame(stream, Header(1), {3.0f, 4.0f});
    // Each frame is 16 + 2 * 4 = 24 bytes. The cuts fall between the frames, inside the second
    // header, right after it, after its first sample and one byte before its end.
    const std::size_t cuts[] = {24, 24 + 10, 24 + 16, 24 + 20, 24 + 23};  // in the second header or payload
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        FrameDecoder decoder;
        const std::vector<unsigned char> head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<Seen> seen = feedInPieces(decoder, head, {5});
        EXPECT_EQ(seen.size(), 1u);
        // A short stream is no error to the decoder; midFrame() alone tells it from one that ended
        // between frames.
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        EXPECT_EQ(decoder.midFrame(), cut != 24);
    }
}

}  // namespace
