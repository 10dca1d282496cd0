// The stream reader on hand-built byte streams: frames split anywhere, gaps, each kind of damage,
// and a stream that stops inside a frame; and on every case of the shared table (tests/vectors/).
#include "FailureReport.h"
#include "FrameDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quillcast;

namespace {

// What appendFrame writes ahead of the samples. A test changes just the field it wants damaged;
// the defaults describe a valid 48000 Hz header, the rate feedInPieces expects of each frame it is
// handed.
struct Header {
    Header(std::uint32_t sequence, std::uint32_t sampleRate = 48000, const char* magic = "QCAP",
           std::optional<std::uint32_t> frameCount = std::nullopt)
        : sequence(sequence), sampleRate(sampleRate), magic(magic), frameCount(frameCount) {}
    std::uint32_t sequence;
    std::uint32_t sampleRate;
    // Must point to at least four characters, since appendFrame copies exactly four and looks for
    // no terminator.
    const char* magic;
    std::optional<std::uint32_t> frameCount;  // default: the number of samples given
};

// Shifting gives the same bytes on a host of either byte order, least significant first: 48000
// (0xbb80) goes out as 80 bb 00 00.
void putLE32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// Lays out 16 header bytes (magic, rate, count, sequence) and then 4 bytes a sample, so a frame of
// one sample takes 20 bytes and one of two takes 24. The cut positions further down rest on these
// sizes.
void appendFrame(std::vector<unsigned char>& stream, Header header, const std::vector<float>& samples) {
    stream.insert(stream.end(), header.magic, header.magic + 4);
    putLE32(stream, header.sampleRate);
    // A given frameCount is written even where it disagrees with the samples that follow, which is
    // how the bad-count cases are built.
    putLE32(stream, header.frameCount.value_or(static_cast<std::uint32_t>(samples.size())));
    putLE32(stream, header.sequence);
    for (float sample : samples)
        putLE32(stream, std::bit_cast<std::uint32_t>(sample));
}

// A copy of what the callback got, so that the checks made after feeding don't depend on how long
// the decoder's own sample storage stays valid.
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
    // `i` counts the pieces and `at` the bytes. At least one size in `pieces` must be above zero,
    // or `at` would stop moving and the loop would not end. The last piece is cut to what is left.
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], stream.size() - at);
        // feed stands left of && so that it still runs after an earlier failure. The damage test
        // needs this: the pieces after the bad header must reach the decoder to show that they
        // yield no frame.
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
    // 8192 samples is the largest count accepted (the damage test has 8193 refused), which makes
    // this frame 32784 bytes long.
    appendFrame(stream, Header(1), std::vector<float>(8192, -2.5f));
    appendFrame(stream, Header(5), {0.5f, 0.25f});  // 2, 3 and 4 dropped
    appendFrame(stream, Header(4294967295u), {3.0f});
    appendFrame(stream, Header(0), {4.0f});  // the wrap drops nothing

    // The fixed seed gives the same piece sizes on each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::vector<std::size_t> randomPieces;
    // Sizes run from 1 to 40000: not zero, which would feed nothing, and at times longer than the
    // largest frame, so that one piece can finish a frame and begin another.
    for (int i = 0; i < 50; ++i)
        randomPieces.push_back(1 + random() % 40000);
    // Chosen around the 16-byte header: the whole stream at once, single bytes, a first piece one
    // byte short of the header, and one that ends exactly with it.
    const std::vector<std::vector<std::size_t>> splits = {{stream.size()}, {1}, {15, 17}, {16}, randomPieces};
    for (const auto& pieces : splits) {
        SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + " bytes");
        FrameDecoder decoder;
        bool ok = false;
        const std::vector<Seen> seen = feedInPieces(decoder, stream, pieces, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        EXPECT_FALSE(decoder.midFrame());
        // An assertion rather than an expectation, because the lines below index `seen`.
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[1].samples, std::vector<float>(8192, -2.5f));
        EXPECT_EQ(seen[2].samples, (std::vector<float>{0.5f, 0.25f}));
        const std::uint32_t sequences[] = {0, 1, 5, 4294967295u, 0};
        // A gap is this sequence minus the previous one minus 1, modulo 2^32: 5 - 1 - 1 = 3, then
        // 4294967295 - 5 - 1 = 4294967289, and 0 after 4294967295 comes to 0.
        const std::uint32_t gaps[] = {0, 0, 3, 4294967289u, 0};
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].sequence, sequences[i]);
            EXPECT_EQ(seen[i].droppedBefore, gaps[i]);
        }
        EXPECT_EQ(decoder.frames(), 5u);
        // The sum is 4294967292, which still fits in 32 bits, so the unsigned addition here does
        // not wrap.
        EXPECT_EQ(decoder.droppedChunks(), 3u + 4294967289u);
        EXPECT_EQ(decoder.sampleRate(), 48000u);
    }
}

struct CorruptionCase {
    const char* name;
    Header header;
    FrameDecoder::Error error;
};

// Each stream is a good frame, a damaged one and another good one. The first sets the rate at
// 48000, which is why 44100, a rate within the limits, counts as damage in the second.
TEST(FrameDecoder, StopsAtTheFirstDamagedHeader) {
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
        // Valid in itself, yet it must not be delivered: the decoder does not search for the next
        // good header once it has met damage.
        appendFrame(stream, Header(2), {3.0f});

        FrameDecoder decoder;
        bool ok = true;
        const std::vector<Seen> seen = feedInPieces(decoder, stream, {7}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(decoder.error(), c.error);
        EXPECT_STRNE(FrameDecoder::describe(c.error), FrameDecoder::describe(FrameDecoder::Error::none));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(decoder.frames(), 1u);
        // The error is lasting: a later call returns false again and does not reach the callback.
        const std::uint8_t more[4] = {};
        EXPECT_FALSE(decoder.feed(more, sizeof more, [](const DecodedFrame&) { ADD_FAILURE(); }));
    }
}

TEST(FrameDecoder, TellsAStreamCutShortInsideAFrame) {
    std::vector<unsigned char> stream;
    appendFrame(stream, Header(0), {1.0f, 2.0f});
    appendFrame(stream, Header(1), {3.0f, 4.0f});
    // Both frames take 24 bytes. The cuts fall on the boundary between them, 10 bytes into the
    // second header, right after that header, after one of its two samples, and one byte before
    // the end.
    const std::size_t cuts[] = {24, 24 + 10, 24 + 16, 24 + 20, 24 + 23};  // in the second header or payload
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        FrameDecoder decoder;
        const std::vector<unsigned char> head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<Seen> seen = feedInPieces(decoder, head, {5});
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        // A short stream is no error to the decoder, which can't know that no more bytes will
        // come; midFrame is what tells the two endings apart. After exactly 24 bytes nothing is
        // pending, so it must be false.
        EXPECT_EQ(decoder.midFrame(), cut != 24);
    }
}

}  // namespace

// The shared table of stream and report cases (tests/vectors/), which the clients read too.
namespace {

// Just enough JSON for the table: objects, arrays, strings (the escapes JSON allows, \u of the
// basic plane), numbers, true, false, null.
struct Value {
    // `type` says which of the members below holds the content; the others keep their defaults. A
    // Value made without arguments is null.
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::vector<std::string> keys;  // an object's members: keys[i] names values[i]
    std::vector<Value> values;

    // A missing key, or a lookup in something that is not an object, gives a shared null Value
    // instead of throwing, so lookups can be chained. The price is that a misspelt key reads as 0,
    // an empty string or an empty array. Of duplicate keys the first one wins.
    const Value& operator[](std::string_view key) const {
        static const Value none;
        const auto found = std::find(keys.begin(), keys.end(), key);
        return found == keys.end() ? none : values[static_cast<std::size_t>(found - keys.begin())];
    }
};

// A recursive descent parser with a single cursor, `at`. Each step leaves it just past what it has
// read, and malformed input ends in an exception rather than a partial Value.
class Reader {
public:
    explicit Reader(std::string text) : text(std::move(text)) {}
    Value document() {
        Value value = parse();
        skipSpace();
        if (at != text.size())
            throw std::runtime_error("text after the document");
        return value;
    }

private:
    // May leave `at` at the end of the text. Reading text[at] there is still defined for
    // std::string and gives a null character, so the peeks for '}' and ']' in parse match nothing
    // and the following next() throws.
    void skipSpace() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }
    char next() {
        if (at >= text.size())
            throw std::runtime_error("unexpected end");
        return text[at++];
    }
    // Compares from `at` without moving it first; a text that ends early, such as "tru", simply
    // differs from the word and throws.
    void expect(std::string_view word) {
        if (text.compare(at, word.size(), word) != 0)
            throw std::runtime_error("bad literal at " + std::to_string(at));
        at += word.size();
    }
    // Expects the opening quote to be consumed already, and consumes the closing one.
    std::string parseString() {
        std::string out;
        for (char c = next(); c != '"'; c = next()) {
            if (c != '\\') {
                out += c;
                continue;
            }
            switch (const char escape = next()) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                // The four hex digits become one to three bytes of UTF-8 by the size of the code:
                // 00e9 gives c3 a9, and 20ac gives e2 82 ac.
                const unsigned code = std::stoul(text.substr(at, 4), nullptr, 16);
                at += 4;
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xc0 | code >> 6);
                    out += static_cast<char>(0x80 | (code & 0x3f));
                } else {
                    out += static_cast<char>(0xe0 | code >> 12);
                    out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                }
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves.
            default: out += escape;
            }
        }
        return out;
    }
    // The first character after any space decides the kind of value; members and elements are read
    // by calling parse again.
    Value parse() {
        skipSpace();
        Value value;
        const char c = next();
        if (c == '{') {
            value.type = Value::Type::object;
            skipSpace();
            if (text[at] == '}')
                return ++at, value;
            // The loop's condition takes a comma and goes on, or steps back over any other
            // character so that the check after the loop can read it. After a trailing comma the
            // key check meets '}' and throws.
            do {
                skipSpace();
                if (next() != '"')
                    throw std::runtime_error("a key must be a string");
                std::string key = parseString();
                skipSpace();
                if (next() != ':')
                    throw std::runtime_error("':' expected");
                // Keys and values are appended in pairs, which keeps the two vectors parallel as
                // operator[] requires.
                value.keys.push_back(std::move(key));
                value.values.push_back(parse());
                skipSpace();
            } while (next() == ',' || (--at, false));
            if (next() != '}')
                throw std::runtime_error("'}' expected");
        } else if (c == '[') {
            value.type = Value::Type::array;
            skipSpace();
            if (text[at] == ']')
                return ++at, value;
            // Ends like the loop over members. After a trailing comma parse meets ']', takes it
            // for a number, and std::stod throws.
            do {
                value.array.push_back(parse());
                skipSpace();
            } while (next() == ',' || (--at, false));
            if (next() != ']')
                throw std::runtime_error("']' expected");
        } else if (c == '"') {
            value.type = Value::Type::string;
            value.string = parseString();
        } else if (c == 't' || c == 'f' || c == 'n') {
            // Steps back so that expect can match the whole word, its first letter included.
            --at;
            if (c == 'n') {
                expect("null");
            } else {
                value.type = Value::Type::boolean;
                value.boolean = c == 't';
                expect(c == 't' ? "true" : "false");
            }
        } else {
            --at;
            std::size_t used = 0;
            value.type = Value::Type::number;
            // The window of 40 characters avoids copying the rest of the document for each number,
            // so a number must fit within it. `used` is the length taken: for "48000," it is 5,
            // which leaves the comma unread. Text that starts no number throws.
            value.number = std::stod(text.substr(at, 40), &used);
            at += used;
        }
        return value;
    }

    std::string text;
    std::size_t at = 0;
};

// A file that can't be opened throws, so a wrong directory fails the test instead of passing as an
// empty table.
Value load(const char* name) {
    const std::string path = std::string(QC_VECTORS_DIR) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return Reader(text.str()).document();
}

std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    // Writing the bound as i + 1 < size, not i < size - 1, keeps an empty string from wrapping the
    // unsigned size; it gives no bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// These spellings are compared with the "reason" strings in streams.json, so a change must be made
// in both places.
const char* reasonName(FrameDecoder::Error error) {
    switch (error) {
    case FrameDecoder::Error::none: return "none";
    case FrameDecoder::Error::badMagic: return "bad_magic";
    case FrameDecoder::Error::badSampleRate: return "bad_sample_rate";
    case FrameDecoder::Error::badFrameCount: return "bad_frame_count";
    case FrameDecoder::Error::sampleRateChanged: return "sample_rate_changed";
    }
    return "?";
}

// One case fed in pieces of `piece` bytes, checked against its written-out reading.
void checkStream(const Value& testCase, std::size_t piece) {
    const std::vector<unsigned char> bytes = fromHex(testCase["bytes"].string);
    const Value& expect = testCase["expect"];
    FrameDecoder decoder;
    // `delivered` adds up the bytes of the whole frames handed over, so it is also the offset at
    // which an unfinished or damaged frame begins.
    std::size_t chunk = 0, delivered = 0;
    std::uint32_t previousCount = 0;
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += piece) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        ok = decoder.feed(bytes.data() + at, size, [&](const DecodedFrame& frame) {
            const auto index = chunk++;
            delivered += kFrameHeaderBytes + 4 * frame.samples.size();
            // The decoder counts dropped chunks but the table counts lost frames, so each dropped
            // chunk is taken to be as long as the one before the gap: 3 chunks after one of 2
            // samples make 6. The first chunk has no such length and counts 0. The product can
            // exceed 32 bits.
            const std::uint64_t lost = index == 0 ? 0 : std::uint64_t(frame.droppedBefore) * previousCount;
            previousCount = static_cast<std::uint32_t>(frame.samples.size());
            // A failure here leaves only the callback, before the index below goes out of range;
            // feeding continues and the total is checked after the loop.
            ASSERT_LT(index, expect["chunks"].array.size()) << "a chunk more than expected";
            const Value& want = expect["chunks"].array[index];
            EXPECT_EQ(frame.sampleRate, want["sampleRate"].number) << "chunk " << index;
            EXPECT_EQ(frame.sequence, want["sequence"].number) << "chunk " << index;
            EXPECT_EQ(frame.samples.size(), want["frameCount"].number) << "chunk " << index;
            EXPECT_EQ(lost, want["lostFrames"].number) << "chunk " << index;
            std::vector<float> samples;
            for (const Value& sample : want["samples"].array)
                samples.push_back(static_cast<float>(sample.number));
            EXPECT_EQ(std::vector<float>(frame.samples.begin(), frame.samples.end()), samples) << "chunk " << index;
        });
    }
    // Catches chunks that did not arrive, which the callback can't notice.
    EXPECT_EQ(chunk, expect["chunks"].array.size());
    const Value& end = expect["end"];
    const std::string& kind = end["kind"].string;
    if (kind == "corrupt") {
        EXPECT_FALSE(ok);
        EXPECT_STREQ(reasonName(decoder.error()), end["reason"].string.c_str());
        // The table's offset is where the damaged header starts: after a single good frame of one
        // sample it would be 20.
        EXPECT_EQ(delivered, end["offset"].number);
    } else {
        EXPECT_TRUE(ok) << reasonName(decoder.error());
        EXPECT_EQ(decoder.midFrame(), kind == "partial");
        EXPECT_EQ(bytes.size() - delivered, kind == "partial" ? end["bytes"].number : 0);
    }
}

TEST(SharedVectors, EveryStreamReadsAsWrittenInAnyPieces) {
    const Value table = load("streams.json");
    // Without a minimum, a table whose "cases" is missing or empty would pass with nothing
    // checked.
    ASSERT_GE(table["cases"].array.size(), 15u);
    for (const Value& testCase : table["cases"].array)
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
            SCOPED_TRACE(testCase["name"].string + " in pieces of " + std::to_string(piece));
            checkStream(testCase, piece);
        }
}

// The report cases name the meanings the C++ table gives, and every code of the table is there.
TEST(SharedVectors, ReportMeaningsAreTheTablesOwn) {
    const Value codes = load("failure-codes.json");
    // Equal sizes keep the indexing below in range and show that neither side has an extra code.
    // The order must match too, as entries are compared by position.
    ASSERT_EQ(codes["codes"].array.size(), std::size(failure::kMeanings));
    for (std::size_t i = 0; i < std::size(failure::kMeanings); ++i) {
        EXPECT_EQ(codes["codes"].array[i]["code"].string, failure::kMeanings[i].code);
        EXPECT_STREQ(codes["codes"].array[i]["meaning"].string.c_str(), failure::kMeanings[i].sentence);
    }
    const Value reports = load("reports.json");
    for (const Value& testCase : reports["cases"].array) {
        const Value& expect = testCase["expect"];
        // Skips reports for which no code is expected, as there is then no meaning to look up.
        if (expect["code"].type != Value::Type::string)
            continue;
        SCOPED_TRACE(testCase["name"].string);
        // A null "meaning" in the table stands for a code the C++ table does not know, for which
        // the lookup must return a null pointer.
        const char* sentence = failure::meaning(expect["code"].string);
        if (expect["meaning"].type == Value::Type::null)
            EXPECT_EQ(sentence, nullptr);
        else
            EXPECT_STREQ(sentence, expect["meaning"].string.c_str());
    }
}

}  // namespace
