#include "LiveLine.h"

#include "Level.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace quillcast::inspect {
namespace {

volatile std::sig_atomic_t resizedSinceMeasured = 0;

void onResize(int) { resizedSinceMeasured = 1; }

// -60 dBFS .. 0 dBFS over `cells` cells.
std::string meterBar(double peak, int cells) {
    const double db = peak > 0 ? 20 * std::log10(peak) : -1000;
    const int filled = std::clamp(static_cast<int>(std::lround((db + 60) / 60 * cells)), 0, cells);
    return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "]";
}

// The meter is 20 cells where there is room and narrows to 10 before anything but the rate and the
// frame count gives way to it: on an 80-column terminal it stays, beside the numbers that matter.
constexpr int kMeterCells = 20;
constexpr int kMeterMinCells = 10;

// The parts of the line in the order shown; where the terminal is too narrow for all of them, the
// least telling go first (lowest `keep`). The meter's text is drawn last, at the width left for it.
struct Part {
    std::string text;
    int keep;
    const char* gap = "  ";  // before the part
    bool meter = false;
};

std::string fitParts(std::vector<Part> parts, std::size_t room, double peak) {
    const auto joined = [&](int meterCells) {
        std::string line;
        for (const Part& part : parts)
            line += (line.empty() ? "" : part.gap) + (part.meter ? meterBar(peak, meterCells) : part.text);
        return line;
    };
    std::string line = joined(kMeterMinCells);
    while (line.size() > room && parts.size() > 1) {
        parts.erase(std::min_element(parts.begin(), parts.end(),
                                     [](const Part& a, const Part& b) { return a.keep < b.keep; }));
        line = joined(kMeterMinCells);
    }
    if (line.size() < room)
        line = joined(static_cast<int>(std::min<std::size_t>(kMeterCells, kMeterMinCells + room - line.size())));
    return line;  // show cuts what still does not fit
}

[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
    char text[96];
    std::va_list values;
    va_start(values, pattern);
    std::vsnprintf(text, sizeof text, pattern, values);
    va_end(values);
    return text;
}

}  // namespace

LiveLine::LiveLine() {
    if (::isatty(STDERR_FILENO))
        out = stderr;
    else if (::isatty(STDOUT_FILENO))
        out = stdout;
    measure();
    // No SA_RESTART: a resize wakes a waiting read, so the line is redrawn at once.
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
}

// Off a terminal there is no line to redraw, whatever signal came.
bool LiveLine::resized() const { return out && resizedSinceMeasured != 0; }

void LiveLine::measure() {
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

bool LiveLine::due() {
    if (!out)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (shown && now - lastDrawn < std::chrono::milliseconds(100))
        return false;
    lastDrawn = now;
    return true;
}

void LiveLine::show(const Status& status) {
    if (resizedSinceMeasured) {
        resizedSinceMeasured = 0;
        measure();
    }
    if (status.frames == 0) {
        show(std::string("waiting for the first frame..."));
        return;
    }
    const std::uint32_t rate = status.sampleRate;
    show(fitParts(
        {
            {format("%u Hz", rate), 1},
            {format("%8.1f s", rate ? double(status.samples) / rate : 0.0), 6},
            {format("frames %llu", static_cast<unsigned long long>(status.frames)), 2},
            {format("dropped %llu", static_cast<unsigned long long>(status.droppedChunks)), 5},
            {format("rms %6s", dbfs(status.rms).c_str()), 4},
            {format("peak %6s dBFS", dbfs(status.peak).c_str()), 7},
            {{}, 3, " ", true},
        },
        columnsForText, status.peak));
}

void LiveLine::show(std::string text) {
    if (text.size() > columnsForText)
        text.resize(columnsForText);
    if (shown && text == lastText)
        return;
    lastText = text;
    std::fprintf(out, "\r%s\033[K", text.c_str());
    std::fflush(out);
    shown = true;
}

void LiveLine::clear() {
    if (out && shown) {
        std::fputs("\r\033[K", out);
        std::fflush(out);
    }
    shown = false;
}

}  // namespace quillcast::inspect
