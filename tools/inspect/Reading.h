// Reading the stream on standard input: every frame checked by the decoder, its level measured and
// its audio handed to the WAV file, until the end of input or an interruption; then the summary of
// what arrived and, with --report, what the capture's failure report means.
#pragma once

#include "ArrivalRate.h"
#include "FrameDecoder.h"
#include "Level.h"
#include "LiveLine.h"
#include "WavFile.h"

#include <cstdint>
#include <string>

namespace quillcast::inspect {

struct Reading {
    FrameDecoder decoder;
    Level overall;
    Level window;  // the current ~100 ms of audio
    Level shown;   // the last complete window: what the meter shows
    std::uint64_t samples = 0;
    std::uint64_t frameStart = 0;  // byte offset of the frame the decoder is working on
    std::uint64_t bytesRead = 0;
    ArrivalRate arrival;
    bool fromFile = false;  // standard input is a file: when its bytes came says nothing of the rate
    std::uint64_t framesThisRead = 0;
    bool gapThisRead = false;
    bool corrupt = false;
    bool interrupted = false;  // by Ctrl-C or SIGTERM: the producer may have stopped inside a frame
    std::string readError;

    void add(const DecodedFrame& frame, WavFile& wav);
    Status status() const;
};

// Reads standard input to its end, keeping the line up to date. Ctrl-C or SIGTERM ends it after
// what the producer still sends within two seconds; a second one, at once.
void readStream(Reading& reading, LiveLine& line, WavFile& wav);

// The summary on standard output, then on standard error what was wrong with the stream, if
// anything; returns the exit status that calls for (0 or 1).
int printSummary(const Reading& reading);

// Shows what quillcast-capture wrote to standard error, each line on its own, with its meaning.
void explainReport(const char* path);

}  // namespace quillcast::inspect
