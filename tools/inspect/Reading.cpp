/*
 * One loop pulls bytes from standard input, passes them to the decoder, and gets each finished
 * frame back through a callback that updates the shared Reading. Signal handlers only set a flag;
 * the loop polls it and decides whether to drain or stop. The same Reading then carries the
 * outcome to the summary, which turns its flags and byte offsets into messages and an exit status.
 * The loop must therefore have ended before the summary is printed. The report reader stands apart
 * and uses only the path it is given.
 */
#include "Reading.h"

#include "FailureReport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

namespace quillcast::inspect {
namespace {

// Set in the handler and cleared in the loop, so it has to be a type that a signal handler may
// write.
volatile std::sig_atomic_t interruptedBySignal = 0;

void onSignal(int) { interruptedBySignal = 1; }

void stopOnSignals() {
    // No SA_RESTART: a signal has to wake a blocked read.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a closed standard output makes printf fail instead of killing the
    // process, so the WAV header can still be patched after the summary.
    std::signal(SIGPIPE, SIG_IGN);
}

// The value of "code" in a report line, or empty. The line comes from quillcast-capture, whose
// codes are plain words, so a string without escapes is all that has to be read.
std::string reportCode(std::string_view line) {
    constexpr std::string_view key = "\"code\"";
    const auto at = line.find(key);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = line.substr(at + key.size());
    const auto open = rest.find_first_not_of(" \t:");
    if (open == std::string_view::npos || rest[open] != '"')
        return {};
    rest.remove_prefix(open + 1);
    const auto close = rest.find_first_of("\"\\");
    if (close == std::string_view::npos || rest[close] != '"')
        return {};
    return std::string(rest.substr(0, close));
}

}  // namespace

void Reading::add(const DecodedFrame& frame, WavFile& wav) {
    // A tenth of a second: 4800 samples at 48000 Hz. The lower bound of 1 covers rates under 10,
    // which would divide to 0.
    const std::uint64_t windowSamples = std::max<std::uint32_t>(frame.sampleRate / 10, 1);
    for (const float sample : frame.samples) {
        overall.add(sample);
        window.add(sample);
        // Windows run on across frame boundaries, and one long frame can complete several. Level
        // counts finite samples only, so NaN or infinity doesn't fill a window.
        if (window.count >= windowSamples) {
            shown = window;
            window = {};
        }
    }
    samples += frame.samples.size();
    ++framesThisRead;
    gapThisRead = gapThisRead || frame.droppedBefore > 0;
    // Moves past the frame just accepted, so after the last good frame this is where a corrupt or
    // unfinished one begins.
    frameStart += kFrameHeaderBytes + 4 * frame.samples.size();
    if (wav.isOpen())
        wav.write(frame.samples);
}

Status Reading::status() const {
    return {decoder.frames(), decoder.sampleRate(), samples, decoder.droppedChunks(), shown.rms(), shown.peak};
}

void readStream(Reading& reading, LiveLine& line, WavFile& wav) {
    stopOnSignals();
    const auto onFrame = [&](const DecodedFrame& frame) { reading.add(frame, wav); };

    // After Ctrl-C or SIGTERM, keep reading for a moment: the producer usually got the same signal
    // and closes the pipe, and reading on keeps it from meeting a closed pipe first.
    constexpr auto kDrainTime = std::chrono::seconds(2);
    std::chrono::steady_clock::time_point drainUntil{};
    // A reference, so that starting to drain also tells the summary that the run was interrupted.
    bool& draining = reading.interrupted;
    static unsigned char buffer[1 << 16];
    struct stat input {};
    reading.fromFile = ::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode);

    for (;;) {
        if (interruptedBySignal && !draining) {
            draining = true;
            // Cleared so that the next signal can be told from this one; the deadline is set once
            // and more data doesn't extend it.
            interruptedBySignal = 0;
            drainUntil = std::chrono::steady_clock::now() + kDrainTime;
        } else if (interruptedBySignal && draining) {
            break;  // asked twice
        }
        if (draining) {
            const auto left = drainUntil - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            pollfd input{STDIN_FILENO, POLLIN, 0};
            // Rounded up: with 0.4 ms left, truncation would give poll a timeout of 0 and end the
            // wait early.
            const int ready =
                ::poll(&input, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            if (ready == 0)
                break;
            if (ready < 0)
                continue;  // EINTR: the loop head sees the signal
        } else if (line.active()) {
            // Wake up now and then so that the line keeps up even while the stream is quiet.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&input, 1, 100);
            if (ready <= 0) {
                // due() also restarts its 100 ms interval, so it is asked only after a timeout. A
                // poll woken by a signal redraws only for a resize; the loop head deals with the
                // rest.
                if ((ready == 0 && line.due()) || line.resized())
                    line.show(reading.status());
                continue;
            }
        }
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Standard input may be non-blocking; waiting in poll keeps the loop from spinning.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd input{STDIN_FILENO, POLLIN, 0};
                ::poll(&input, 1, 100);
                continue;
            }
            reading.readError = std::strerror(errno);
            break;
        }
        if (got == 0)
            break;
        reading.bytesRead += static_cast<std::uint64_t>(got);
        // Both are per read and must be reset before feed, whose callback may run several times
        // and fills them in.
        reading.framesThisRead = 0;
        reading.gapThisRead = false;
        // Frames completed ahead of a corrupt one are already counted when feed returns false, so
        // their arrival is still recorded below before the loop ends.
        const bool sound = reading.decoder.feed(buffer, static_cast<std::size_t>(got), onFrame);
        // A read shorter than the buffer emptied the pipe: its last frame had not waited behind others.
        if (reading.framesThisRead && !reading.fromFile)
            reading.arrival.frames(std::chrono::steady_clock::now(), reading.samples, reading.decoder.sampleRate(),
                                   static_cast<std::size_t>(got) < sizeof buffer, reading.gapThisRead);
        if (!sound) {
            reading.corrupt = true;
            break;
        }
        if (line.due() || line.resized())
            line.show(reading.status());
    }
    line.clear();
}

int printSummary(const Reading& reading) {
    const FrameDecoder& decoder = reading.decoder;
    const std::uint32_t rate = decoder.sampleRate();
    std::printf("frames: %llu\n", static_cast<unsigned long long>(decoder.frames()));
    std::printf("samples: %llu\n", static_cast<unsigned long long>(reading.samples));
    // The rate is a divisor below, so 0 takes the branch with placeholders.
    if (rate) {
        std::printf("sample rate: %u Hz\n", rate);
        std::printf("measured rate: %s\n", reading.fromFile
                                               ? "- (read from a file: when its bytes came says nothing of the rate)"
                                               : ArrivalRate::describe(reading.arrival.verdict(), rate).c_str());
        std::printf("seconds: %.3f\n", double(reading.samples) / rate);
    } else {
        std::printf("sample rate: -\n");
        std::printf("measured rate: -\n");
        std::printf("seconds: 0.000\n");
    }
    std::printf("dropped chunks: %llu\n", static_cast<unsigned long long>(decoder.droppedChunks()));
    std::printf("rms: %s dBFS\n", dbfs(reading.overall.rms()).c_str());
    std::printf("peak: %s dBFS\n", dbfs(reading.overall.peak).c_str());
    // Flushed before anything goes to standard error, so that the summary comes first where both
    // reach the same place.
    std::fflush(stdout);
    if (rate && !reading.fromFile)
        std::fputs(ArrivalRate::warning(reading.arrival.verdict(), rate).c_str(), stderr);

    const auto frameStart = static_cast<unsigned long long>(reading.frameStart);
    // Only the first matching fault is reported: corruption, then a read error, then an unfinished
    // frame. The first two give 1 even after an interruption.
    if (reading.corrupt) {
        std::fprintf(stderr, "quillcast-inspect: corrupt stream: frame at byte %llu: %s\n", frameStart,
                     FrameDecoder::describe(decoder.error()));
        return 1;
    }
    if (!reading.readError.empty()) {
        std::fprintf(stderr, "quillcast-inspect: reading standard input failed after byte %llu: %s\n",
                     static_cast<unsigned long long>(reading.bytesRead), reading.readError.c_str());
        return 1;
    }
    if (decoder.midFrame()) {
        // The bytes received beyond the last whole frame: with 10000 read and that frame ending at
        // 9000, the tail is 1000.
        const auto tail = static_cast<unsigned long long>(reading.bytesRead - reading.frameStart);
        if (!reading.interrupted) {
            std::fprintf(stderr, "quillcast-inspect: stream cut short: the frame at byte %llu ends after %llu bytes\n",
                         frameStart, tail);
            return 1;
        }
        // The producer was stopped by the same signal and may have ended inside a frame.
        std::fprintf(
            stderr,
            "quillcast-inspect: interrupted; the last %llu bytes (a partial frame at byte %llu) were ignored\n", tail,
            frameStart);
    }
    return 0;
}

void explainReport(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (!file)
        return;  // never written: nothing to explain
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    for (std::string_view rest = text; !rest.empty();) {
        const std::string line(rest.substr(0, rest.find('\n')));
        // The extra 1 drops the newline. The last line may have none, and min keeps the step
        // within the text: for "a\nb" the steps are 2 and then 1.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // A null meaning falls through to printing the line as it came.
        if (const char* sentence = failure::meaning(reportCode(line)))
            std::fprintf(stderr, "quillcast-capture stopped: %s\n  %s\n", sentence, line.c_str());
        else if (!line.empty())
            std::fprintf(stderr, "quillcast-capture: %s\n", line.c_str());
    }
}

}  // namespace quillcast::inspect
