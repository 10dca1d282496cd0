// The writer's reactions to what write and fcntl return. Linked with --wrap=write and
// --wrap=fcntl: the wrappers pass every call through, except that a test may script the results
// of the next calls on descriptor 1, and they count those calls.
#include "WriterTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>

using namespace quillcast;
using namespace quillcast::test;

namespace {

// One scripted result: an error, a plain return value of 0, or a pass-through of at most
// `limit` bytes.
struct Step {
    enum Kind { fail, zero, pass } kind;
    int error = 0;
    std::size_t limit = SIZE_MAX;
};
constexpr Step failWith(int error) { return {Step::fail, error}; }
constexpr Step returnZero() { return {Step::zero}; }
constexpr Step passAtMost(std::size_t limit) { return {Step::pass, 0, limit}; }

// What the wrappers share with the fixture; the wrappers can only reach it as a global.
struct Seam {
    std::vector<Step> writes;  // consumed front to back
    std::size_t nextWrite = 0;
    std::vector<std::size_t> writeSizes;  // sizes asked for, every write on descriptor 1
    bool failGetFlags = false;
    bool failSetFlags = false;
    int setFlagsCalls = 0;
    bool recording = false;
};
Seam seam;

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* data, std::size_t size);
int __real_fcntl(int fd, int command, ...);

ssize_t __wrap_write(int fd, const void* data, std::size_t size) {
    if (fd != 1 || !seam.recording)
        return __real_write(fd, data, size);
    seam.writeSizes.push_back(size);
    if (seam.nextWrite == seam.writes.size())
        return __real_write(fd, data, size);
    const Step step = seam.writes[seam.nextWrite++];
    switch (step.kind) {
    case Step::fail: errno = step.error; return -1;
    case Step::zero: return 0;
    case Step::pass: return __real_write(fd, data, std::min(size, step.limit));
    }
    return -1;
}

int __wrap_fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    if (fd == 1 && seam.recording) {
        if (command == F_GETFL && seam.failGetFlags) {
            errno = EBADF;
            return -1;
        }
        if (command == F_SETFL) {
            ++seam.setFlagsCalls;
            if (seam.failSetFlags) {
                errno = EINVAL;
                return -1;
            }
        }
    }
    return __real_fcntl(fd, command, argument);
}
}

namespace {

class PCMWriterSyscalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        seam = Seam{};
        seam.recording = true;
    }
    void TearDown() override { seam.recording = false; }

    void script(std::vector<Step> steps) {
        seam.writes = std::move(steps);
        seam.nextWrite = 0;
        seam.writeSizes.clear();
    }

    std::vector<Frame> framesIn(const std::vector<unsigned char>& bytes) {
        const std::vector<Frame> frames = decodeFrames(decoder, bytes);
        EXPECT_EQ(decoder.error(), FrameDecoder::Error::none);
        return frames;
    }

    FrameDecoder decoder;
};

constexpr std::size_t frameBytes(std::size_t samples) { return 16 + 4 * samples; }

TEST_F(PCMWriterSyscalls, InterruptedWritesAreRepeatedUntilTheFrameIsOut) {
    TempFile file;
    WriterOnSink writer(file.fd());
    script({failWith(EINTR), passAtMost(10), failWith(EINTR), failWith(EINTR), passAtMost(7), failWith(EINTR)});
    writer.append(BufferList({constantBuffer(2, 100, 1.0f)}));

    const std::size_t size = frameBytes(100);
    EXPECT_EQ(seam.writeSizes,
              (std::vector<std::size_t>{size, size, size - 10, size - 10, size - 10, size - 17, size - 17}));
    EXPECT_EQ(writer.failures(), 0);
    const std::vector<Frame> frames = framesIn(file.contents());
    EXPECT_FALSE(decoder.midFrame());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].samples, std::vector<float>(100, 1.0f));
}

// A short write followed by "would block": the next delivery first writes exactly the rest of
// that frame, and only then makes its own chunk a frame; a chunk that finds it still pending is
// dropped with its number used.
TEST_F(PCMWriterSyscalls, BlockedRestOfAFrameGoesOutFirst) {
    TempFile file;
    WriterOnSink writer(file.fd());
    script({passAtMost(100), failWith(EAGAIN)});
    writer.append(BufferList({constantBuffer(1, 50, 1.0f)}));
    EXPECT_EQ(seam.writeSizes, (std::vector<std::size_t>{frameBytes(50), frameBytes(50) - 100}));

    script({failWith(EWOULDBLOCK)});
    writer.append(BufferList({constantBuffer(1, 60, 2.0f)}));
    EXPECT_EQ(seam.writeSizes, (std::vector<std::size_t>{frameBytes(50) - 100}));

    script({});
    writer.append(BufferList({constantBuffer(1, 70, 3.0f)}));
    EXPECT_EQ(seam.writeSizes, (std::vector<std::size_t>{frameBytes(50) - 100, frameBytes(70)}));

    EXPECT_EQ(writer.failures(), 0);
    const std::vector<Frame> frames = framesIn(file.contents());
    EXPECT_FALSE(decoder.midFrame());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].sequence, 0u);
    EXPECT_EQ(frames[0].samples, std::vector<float>(50, 1.0f));
    EXPECT_EQ(frames[1].sequence, 2u);
    EXPECT_EQ(frames[1].samples, std::vector<float>(70, 3.0f));
}

struct BrokenOutputCase {
    const char* name;
    Step step;
};

// A write that returns 0 or fails for good: onFailure once, the remaining chunks of the same
// delivery still try to write, later deliveries write nothing.
TEST_F(PCMWriterSyscalls, BrokenOutputFailsTheWriterOnce) {
    const BrokenOutputCase cases[] = {{"write returns 0", returnZero()}, {"no space left", failWith(ENOSPC)}};
    for (const BrokenOutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        WriterOnSink writer(file.fd());
        script({passAtMost(40), c.step, c.step, c.step});
        writer.append(BufferList({constantBuffer(1, 20000, 1.0f)}));
        EXPECT_EQ(writer.failures(), 1);
        // The first frame's write and its retry of the rest, then one try per remaining chunk.
        EXPECT_EQ(seam.writeSizes, (std::vector<std::size_t>{frameBytes(8192), frameBytes(8192) - 40,
                                                             frameBytes(8192) - 40, frameBytes(8192) - 40}));

        script({});
        writer.append(BufferList({constantBuffer(1, 20000, 1.0f)}));
        writer.append(BufferList());
        EXPECT_TRUE(seam.writeSizes.empty());
        EXPECT_EQ(writer.failures(), 1);
        EXPECT_EQ(file.contents().size(), 40u);
    }
}

TEST_F(PCMWriterSyscalls, ClosedReaderFailsTheWriterOnce) {
    Pipe pipe;
    WriterOnSink writer(pipe.writeEnd());
    writer.append(BufferList({constantBuffer(1, 10, 1.0f)}));
    EXPECT_EQ(seam.writeSizes.size(), 1u);
    pipe.closeReader();

    script({});
    writer.append(BufferList({constantBuffer(1, 20000, 1.0f)}));
    EXPECT_EQ(writer.failures(), 1);
    EXPECT_EQ(seam.writeSizes.size(), 3u);  // one per chunk, each meets EPIPE

    script({});
    writer.append(BufferList({constantBuffer(1, 10, 1.0f)}));
    writer.append(BufferList());
    EXPECT_TRUE(seam.writeSizes.empty());
    EXPECT_EQ(writer.failures(), 1);
}

// Descriptor 1 really closed: F_GETFL fails, F_SETFL is not tried, and the writer is failed, with
// onFailure called, before its constructor returns; it never writes, even once 1 is back.
TEST_F(PCMWriterSyscalls, ClosedStandardOutputFailsTheWriterAtConstruction) {
    TempFile file;
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::close(1);
    std::unique_ptr<PCMWriter> writer;
    int failures = 0;
    bool failedDuringConstruction = false;
    writer = std::make_unique<PCMWriter>(48000, [&] {
        ++failures;
        failedDuringConstruction = writer == nullptr;
    });
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(failedDuringConstruction);
    EXPECT_EQ(seam.setFlagsCalls, 0);

    {
        StdoutRedirect redirect(file.fd());
        writer->append(BufferList({constantBuffer(1, 10, 1.0f)}).get());
        writer->append(BufferList().get());
    }
    EXPECT_TRUE(seam.writeSizes.empty());
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(file.contents().empty());
}

TEST_F(PCMWriterSyscalls, RefusedNonBlockingModeFailsTheWriterAtConstruction) {
    const struct {
        const char* name;
        bool getFails, setFails;
        int setCalls;
    } cases[] = {{"F_GETFL fails", true, false, 0}, {"F_SETFL fails", false, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seam.failGetFlags = c.getFails;
        seam.failSetFlags = c.setFails;
        seam.setFlagsCalls = 0;
        TempFile file;
        WriterOnSink writer(file.fd());
        seam.failGetFlags = seam.failSetFlags = false;
        EXPECT_EQ(writer.failures(), 1);
        EXPECT_EQ(seam.setFlagsCalls, c.setCalls);
        script({});
        writer.append(BufferList({constantBuffer(1, 10, 1.0f)}));
        EXPECT_TRUE(seam.writeSizes.empty());
        EXPECT_EQ(writer.failures(), 1);
    }
}

}  // namespace
