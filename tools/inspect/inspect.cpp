// quillcast-inspect: reads a PCM frame stream on standard input (quillcast-capture | quillcast-inspect),
// checks every frame with the project's decoder, shows a live status line on a terminal and prints a
// summary at the end of the stream; optionally keeps the audio as a 32-bit float mono WAV file and
// explains the capture's failure report.
//   LiveLine     the status line on a terminal
//   WavFile      --wav
//   Reading      the read loop, the summary and --report
//   ArrivalRate  the rate at which samples really arrived
#include "LiveLine.h"
#include "Reading.h"
#include "WavFile.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>

using namespace quillcast::inspect;

namespace {

constexpr char kUsage[] = R"(usage: quillcast-inspect [--wav FILE] [--report FILE]

Reads a quillcast-capture frame stream on standard input, checks every frame, shows the
rate, frame count, dropped chunks and level on one live line while it runs (only on a
terminal), and prints a summary at the end of the stream, with the rate at which samples
really arrived beside the rate the headers give (said plainly where they differ by more
than 2 %).

  --wav FILE     also write the audio to FILE as a 32-bit float mono WAV file
  --report FILE  at the end, show the failure report quillcast-capture wrote to FILE
                 (quillcast-capture 2>FILE | quillcast-inspect --report FILE), and what it means
  --version      show the version of quillcast-capture this belongs to and exit
  -h, --help     show this help and exit

Exit status: 0 for a sound stream, 1 when it is corrupt or cut short inside a frame
or FILE cannot be written, 2 for bad arguments. Ctrl-C or SIGTERM ends it with the
summary of what arrived so far.
)";

constexpr char kShortUsage[] = "usage: quillcast-inspect [--wav FILE] [--report FILE]   (--help for more)\n";

struct Options {
    const char* wavPath = nullptr;
    const char* reportPath = nullptr;
};

// The options, or the exit status when the arguments end the program (help, version, a mistake).
std::optional<int> parseArguments(int argc, char** argv, Options& options) {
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
        for (auto [option, path] :
             {std::pair{std::string_view("--wav"), &options.wavPath}, {"--report", &options.reportPath}}) {
            if (arg == option && i + 1 < argc && argv[i + 1][0] != '\0') {
                *path = argv[++i];
            } else if (arg.starts_with(option) && arg.size() > option.size() + 1 && arg[option.size()] == '=') {
                *path = argv[i] + option.size() + 1;
            } else if (arg == option ||
                       (arg.starts_with(option) && arg.size() == option.size() + 1 && arg[option.size()] == '=')) {
                std::fprintf(stderr, "quillcast-inspect: %s needs a file name\n", option.data());
                std::fputs(kShortUsage, stderr);
                return 2;
            } else {
                continue;
            }
            named = true;
            break;
        }
        if (!named) {
            std::fprintf(stderr, "quillcast-inspect: unknown argument '%s'\n", argv[i]);
            std::fputs(kShortUsage, stderr);
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parseArguments(argc, argv, options))
        return *status;
    if (::isatty(STDIN_FILENO)) {
        std::fputs(
            "quillcast-inspect: standard input is a terminal; pipe a frame stream into it, "
            "e.g. quillcast-capture | quillcast-inspect\n",
            stderr);
        return 2;
    }
    WavFile wav;
    if (options.wavPath && !wav.open(options.wavPath))
        return 1;

    Reading reading;
    LiveLine line;
    readStream(reading, line, wav);
    int status = printSummary(reading);
    if (wav.isOpen() && !wav.close(reading.decoder.frames(), reading.decoder.sampleRate()))
        status = 1;
    // Last, so that the reason the capture stopped is what the terminal ends with.
    if (options.reportPath)
        explainReport(options.reportPath);
    return status;
}
