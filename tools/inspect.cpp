// quillcast-inspect: reads a PCM frame stream on standard input (quillcast-capture | quillcast-inspect),
// checks every frame with the project's decoder, shows a live status line on a terminal and prints a
// summary at the end of the stream; optionally keeps the audio as a 32-bit float mono WAV file and
// explains the capture's failure report.
#include "FailureReport.h"
#include "FrameDecoder.h"
#include "PCMWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace quillcast;

namespace {

constexpr char kUsage[] = R"(usage: quillcast-inspect [--wav FILE] [--report FILE]

Reads a quillcast-capture frame stream on standard input, checks every frame, shows the
rate, frame count, dropped chunks and level on one live line while it runs (only on a
terminal), and prints a summary at the end of the stream.

  --wav FILE     also write the audio to FILE as a 32-bit float mono WAV file
  --report FILE  at the end, show the failure report quillcast-capture wrote to FILE
                 (quillcast-capture 2>FILE | quillcast-inspect --report FILE), and what it means
  --version      show the version of quillcast-capture this belongs to and exit
  -h, --help     show this help and exit

Exit status: 0 for a sound stream, 1 when it is corrupt or cut short inside a frame
or FILE cannot be written, 2 for bad arguments. Ctrl-C or SIGTERM ends it with the
summary of what arrived so far.
)";

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t resized = 0;

void onSignal(int) { interrupted = 1; }
void onResize(int) { resized = 1; }

std::string dbfs(double amplitude) {
    if (!(amplitude > 0))
        return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 20 * std::log10(amplitude));
    return text;
}

// Sum of squares and peak of the finite samples seen; a corrupt stream may carry NaN or infinity.
struct Level {
    double sumOfSquares = 0;
    double peak = 0;
    std::uint64_t count = 0;

    void add(float sample) {
        if (!std::isfinite(sample))
            return;
        const double x = sample;
        sumOfSquares += x * x;
        peak = std::max(peak, std::fabs(x));
        ++count;
    }
    double rms() const { return count ? std::sqrt(sumOfSquares / double(count)) : 0; }
};

// A RIFF/WAVE file of IEEE float mono samples. The header is written up front with zero sizes and
// patched by finish(); the fmt chunk carries cbSize and a fact chunk follows, as non-PCM formats want.
class WavFile {
public:
    static constexpr std::size_t kHeaderBytes = 58;
    // RIFF sizes are 32-bit: stop taking samples where the file would outgrow them.
    static constexpr std::uint64_t kMaxDataBytes = (std::numeric_limits<std::uint32_t>::max() - kHeaderBytes) & ~3ULL;

    bool open(const char* path) {
        file = std::fopen(path, "wb");
        if (!file)
            return false;
        std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
        writeHeader(0);
        return !std::ferror(file);
    }
    bool isOpen() const { return file != nullptr; }
    bool full() const { return reachedLimit; }

    void write(std::span<const float> samples) {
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

    // Patches the sizes and the rate, closes the file; false when any write failed.
    bool finish(std::uint32_t sampleRate) {
        bool ok = !std::ferror(file) && std::fseek(file, 0, SEEK_SET) == 0;
        if (ok) {
            rate = sampleRate;
            writeHeader(dataBytes);
            ok = !std::ferror(file);
        }
        ok = std::fclose(file) == 0 && ok;
        file = nullptr;
        return ok;
    }

private:
    void put32(std::uint32_t value) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value >> 16),
                                        static_cast<unsigned char>(value >> 24)};
        std::fwrite(bytes, 1, 4, file);
    }
    void put16(std::uint16_t value) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
        std::fwrite(bytes, 1, 2, file);
    }
    void tag(const char (&name)[5]) { std::fwrite(name, 1, 4, file); }

    void writeHeader(std::uint64_t bytes) {
        const auto data = static_cast<std::uint32_t>(bytes);
        tag("RIFF");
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

    std::FILE* file = nullptr;
    std::uint64_t dataBytes = 0;
    std::uint32_t rate = 0;
    bool reachedLimit = false;
};

// The one status line, redrawn in place with \r on whichever of stderr and stdout is a terminal
// (stderr first, so that a summary sent to a file stays clean). It never reaches the terminal's
// last column: a line that did would wrap, and every redraw would leave a line behind.
class LiveLine {
public:
    LiveLine() {
        if (::isatty(STDERR_FILENO))
            out = stderr;
        else if (::isatty(STDOUT_FILENO))
            out = stdout;
        measure();
    }

    bool active() const { return out != nullptr; }

    // Columns the text may take; read again after SIGWINCH. A terminal that reports no size
    // (0 columns) gets $COLUMNS, or 80.
    std::size_t room() const { return columnsForText; }

    void measure() {
        if (!out)
            return;
        winsize size{};
        std::size_t columns = 0;
        if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0)
            columns = size.ws_col;
        if (columns == 0) {
            const char* text = std::getenv("COLUMNS");
            columns = text ? std::strtoul(text, nullptr, 10) : 0;
        }
        if (columns == 0)
            columns = 80;
        columnsForText = columns - 1;
        lastText.clear();  // redraw even if the text is the same
    }

    bool due() {
        if (!out)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (shown && now - lastDrawn < std::chrono::milliseconds(100))
            return false;
        lastDrawn = now;
        return true;
    }

    void show(std::string text) {
        if (text.size() > columnsForText)
            text.resize(columnsForText);
        if (shown && text == lastText)
            return;
        lastText = text;
        std::fprintf(out, "\r%s\033[K", text.c_str());
        std::fflush(out);
        shown = true;
    }

    void clear() {
        if (out && shown) {
            std::fputs("\r\033[K", out);
            std::fflush(out);
        }
        shown = false;
    }

private:
    std::FILE* out = nullptr;
    std::size_t columnsForText = 79;
    std::string lastText;
    bool shown = false;
    std::chrono::steady_clock::time_point lastDrawn{};
};

std::string meterBar(double peak) {
    // -60 dBFS .. 0 dBFS over 20 cells.
    constexpr int kCells = 20;
    const double db = peak > 0 ? 20 * std::log10(peak) : -1000;
    const int filled = std::clamp(static_cast<int>(std::lround((db + 60) / 60 * kCells)), 0, kCells);
    return "[" + std::string(filled, '#') + std::string(kCells - filled, '.') + "]";
}

// The parts of the live line in the order shown; where the terminal is too narrow for all of
// them, the least telling go first (lowest `keep`).
struct Part {
    std::string text;
    int keep;
    const char* gap = "  ";  // before the part
};

std::string fitParts(std::vector<Part> parts, std::size_t room) {
    const auto joined = [&] {
        std::string line;
        for (const Part& part : parts)
            line += (line.empty() ? "" : part.gap) + part.text;
        return line;
    };
    std::string line = joined();
    while (line.size() > room && parts.size() > 1) {
        parts.erase(std::min_element(parts.begin(), parts.end(),
                                     [](const Part& a, const Part& b) { return a.keep < b.keep; }));
        line = joined();
    }
    return line;  // LiveLine::show cuts what still does not fit
}

[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
    char text[96];
    std::va_list values;
    va_start(values, pattern);
    std::vsnprintf(text, sizeof text, pattern, values);
    va_end(values);
    return text;
}

// What each failure code of quillcast-capture means to someone watching it run.
const char* meaning(std::string_view code) {
    namespace f = failure;
    static constexpr struct {
        const char* code;
        const char* sentence;
    } kMeanings[] = {
        {f::defaultOutput, "the default output device could not be read; is a sound server running and reachable?"},
        {f::outputUID, "the default output device could not be identified"},
        {f::missingOutputUID, "the default output device has no identifier"},
        {f::createTap, "capturing the default output could not be set up"},
        {f::tapFormat, "the sample format of the default output could not be read"},
        {f::unsupportedFormat, "the default output's sample format cannot be captured (float32 at 8000 to 192000 Hz)"},
        {f::createAggregate, "the capture device could not be created"},
        {f::createIO, "the capture stream could not be created"},
        {f::startIO, "the capture stream could not be started"},
        {f::watchOutput, "changes of the default output could not be watched"},
        {f::watchFormat, "changes of the output's sample format could not be watched"},
        {f::deviceChanged, "the default output changed; start again"},
        {f::outputClosed, "the frames had no reader any more (its standard output was closed)"},
        {f::captureFailed, "capture could not start, for an unexpected reason"},
    };
    for (const auto& entry : kMeanings)
        if (code == entry.code)
            return entry.sentence;
    return nullptr;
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

// Shows what quillcast-capture wrote to standard error, each line on its own, with its meaning.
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
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (const char* sentence = meaning(reportCode(line)))
            std::fprintf(stderr, "quillcast-capture stopped: %s\n  %s\n", sentence, line.c_str());
        else if (!line.empty())
            std::fprintf(stderr, "quillcast-capture: %s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* wavPath = nullptr;
    const char* reportPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("quillcast-inspect " QC_VERSION);
            return 0;
        }
        bool named = false;
        for (auto [option, path] : {std::pair{std::string_view("--wav"), &wavPath}, {"--report", &reportPath}}) {
            if (arg == option && i + 1 < argc && argv[i + 1][0] != '\0') {
                *path = argv[++i];
            } else if (arg.starts_with(option) && arg.size() > option.size() + 1 && arg[option.size()] == '=') {
                *path = argv[i] + option.size() + 1;
            } else if (arg == option ||
                       (arg.starts_with(option) && arg.size() == option.size() + 1 && arg[option.size()] == '=')) {
                std::fprintf(stderr, "quillcast-inspect: %s needs a file name\n", option.data());
                std::fputs("usage: quillcast-inspect [--wav FILE] [--report FILE]   (--help for more)\n", stderr);
                return 2;
            } else {
                continue;
            }
            named = true;
            break;
        }
        if (!named) {
            std::fprintf(stderr, "quillcast-inspect: unknown argument '%s'\n", argv[i]);
            std::fputs("usage: quillcast-inspect [--wav FILE] [--report FILE]   (--help for more)\n", stderr);
            return 2;
        }
    }
    if (::isatty(STDIN_FILENO)) {
        std::fputs(
            "quillcast-inspect: standard input is a terminal; pipe a frame stream into it, "
            "e.g. quillcast-capture | quillcast-inspect\n",
            stderr);
        return 2;
    }

    WavFile wav;
    if (wavPath && !wav.open(wavPath)) {
        std::fprintf(stderr, "quillcast-inspect: cannot write %s: %s\n", wavPath, std::strerror(errno));
        return 1;
    }

    // No SA_RESTART: a signal has to wake a blocked read.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onResize;
    sigaction(SIGWINCH, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    FrameDecoder decoder;
    LiveLine line;
    Level overall;
    Level window;  // the current ~100 ms of audio
    Level shown;   // the last complete window: what the meter shows
    std::uint64_t samples = 0;
    std::uint64_t frameStart = 0;  // byte offset of the frame the decoder is working on
    std::uint64_t bytesRead = 0;

    const auto onFrame = [&](const DecodedFrame& frame) {
        const std::uint64_t windowSamples = std::max<std::uint32_t>(frame.sampleRate / 10, 1);
        for (const float sample : frame.samples) {
            overall.add(sample);
            window.add(sample);
            if (window.count >= windowSamples) {
                shown = window;
                window = {};
            }
        }
        samples += frame.samples.size();
        frameStart += kFrameHeaderBytes + 4 * frame.samples.size();
        if (wav.isOpen())
            wav.write(frame.samples);
    };

    const auto showLine = [&] {
        if (resized) {
            resized = 0;
            line.measure();
        }
        if (decoder.frames() == 0) {
            line.show("waiting for the first frame...");
            return;
        }
        const std::uint32_t rate = decoder.sampleRate();
        line.show(fitParts(
            {
                {format("%u Hz", rate), 1},
                {format("%8.1f s", rate ? double(samples) / rate : 0.0), 5},
                {format("frames %llu", static_cast<unsigned long long>(decoder.frames())), 2},
                {format("dropped %llu", static_cast<unsigned long long>(decoder.droppedChunks())), 4},
                {format("rms %6s", dbfs(shown.rms()).c_str()), 3},
                {format("peak %6s dBFS", dbfs(shown.peak).c_str()), 6},
                {meterBar(shown.peak), 0, " "},
            },
            line.room()));
    };

    // After Ctrl-C or SIGTERM, keep reading for a moment: the producer usually got the same signal
    // and closes the pipe, and reading on keeps it from meeting a closed pipe first.
    constexpr auto kDrainTime = std::chrono::seconds(2);
    std::chrono::steady_clock::time_point drainUntil{};
    bool draining = false;
    bool corrupt = false;
    std::string readError;
    static unsigned char buffer[1 << 16];

    for (;;) {
        if (interrupted && !draining) {
            draining = true;
            interrupted = 0;
            drainUntil = std::chrono::steady_clock::now() + kDrainTime;
        } else if (interrupted && draining) {
            break;  // asked twice
        }
        if (draining) {
            const auto left = drainUntil - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            pollfd input{STDIN_FILENO, POLLIN, 0};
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
                if ((ready == 0 && line.due()) || resized)
                    showLine();
                continue;
            }
        }
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd input{STDIN_FILENO, POLLIN, 0};
                ::poll(&input, 1, 100);
                continue;
            }
            readError = std::strerror(errno);
            break;
        }
        if (got == 0)
            break;
        bytesRead += static_cast<std::uint64_t>(got);
        if (!decoder.feed(buffer, static_cast<std::size_t>(got), onFrame)) {
            corrupt = true;
            break;
        }
        if (line.due() || resized)
            showLine();
    }
    line.clear();

    const std::uint32_t rate = decoder.sampleRate();
    std::printf("frames: %llu\n", static_cast<unsigned long long>(decoder.frames()));
    std::printf("samples: %llu\n", static_cast<unsigned long long>(samples));
    if (rate) {
        std::printf("sample rate: %u Hz\n", rate);
        std::printf("seconds: %.3f\n", double(samples) / rate);
    } else {
        std::printf("sample rate: -\n");
        std::printf("seconds: 0.000\n");
    }
    std::printf("dropped chunks: %llu\n", static_cast<unsigned long long>(decoder.droppedChunks()));
    std::printf("rms: %s dBFS\n", dbfs(overall.rms()).c_str());
    std::printf("peak: %s dBFS\n", dbfs(overall.peak).c_str());
    std::fflush(stdout);

    int status = 0;
    if (corrupt) {
        std::fprintf(stderr, "quillcast-inspect: corrupt stream: frame at byte %llu: %s\n",
                     static_cast<unsigned long long>(frameStart), FrameDecoder::describe(decoder.error()));
        status = 1;
    } else if (!readError.empty()) {
        std::fprintf(stderr, "quillcast-inspect: reading standard input failed after byte %llu: %s\n",
                     static_cast<unsigned long long>(bytesRead), readError.c_str());
        status = 1;
    } else if (decoder.midFrame()) {
        const auto tail = static_cast<unsigned long long>(bytesRead - frameStart);
        if (draining) {
            // The producer was stopped by the same signal and may have ended inside a frame.
            std::fprintf(stderr,
                         "quillcast-inspect: interrupted; the last %llu bytes (a partial frame at byte %llu) "
                         "were ignored\n",
                         tail, static_cast<unsigned long long>(frameStart));
        } else {
            std::fprintf(stderr, "quillcast-inspect: stream cut short: the frame at byte %llu ends after %llu bytes\n",
                         static_cast<unsigned long long>(frameStart), tail);
            status = 1;
        }
    }

    if (wav.isOpen()) {
        const bool full = wav.full();
        if (decoder.frames() == 0) {
            wav.finish(0);
            std::remove(wavPath);
            std::fprintf(stderr, "quillcast-inspect: no frames arrived; %s not written\n", wavPath);
        } else if (!wav.finish(rate)) {
            std::fprintf(stderr, "quillcast-inspect: writing %s failed: %s\n", wavPath, std::strerror(errno));
            status = 1;
        } else if (full) {
            std::fprintf(stderr, "quillcast-inspect: %s holds only the first 4 GiB of audio (the WAV size limit)\n",
                         wavPath);
        }
    }
    // Last, so that the reason the capture stopped is what the terminal ends with.
    if (reportPath)
        explainReport(reportPath);
    return status;
}
