// The one status line, redrawn in place with \r on whichever of stderr and stdout is a terminal
// (stderr first, so that a summary sent to a file stays clean). It never reaches the terminal's
// last column: a line that did would wrap, and every redraw would leave a line behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quillcast::inspect {

// What the line shows: the stream so far, and the level of its last ~100 ms.
struct Status {
    std::uint64_t frames;
    std::uint32_t sampleRate;
    std::uint64_t samples;
    std::uint64_t droppedChunks;
    double rms;
    double peak;
};

class LiveLine {
public:
    // Picks the terminal, if any, and watches its size (SIGWINCH).
    LiveLine();

    bool active() const { return out != nullptr; }
    // True once the terminal has been resized since the line was last measured.
    bool resized() const;
    // True when 100 ms have passed since the last redraw (which it then counts as done).
    bool due();
    // Measures the terminal again if it was resized, then shows the status, shortened to fit.
    void show(const Status& status);
    void clear();

private:
    // Columns the text may take; read again after SIGWINCH. A terminal that reports no size
    // (0 columns) gets $COLUMNS, or 80.
    void measure();
    void show(std::string text);

    std::FILE* out = nullptr;
    std::size_t columnsForText = 79;
    std::string lastText;
    bool shown = false;
    std::chrono::steady_clock::time_point lastDrawn{};
};

}  // namespace quillcast::inspect
