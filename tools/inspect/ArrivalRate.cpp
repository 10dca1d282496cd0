/*
 * Measures how fast samples really arrive and compares that with the rate in the frame headers.
 * frames() turns each drained read into a point of arrival time and lateness, and add() condenses
 * the points into windows. A gap or a long pause ends the stretch, and close() folds its result
 * into the running totals. verdict() judges those totals together with the stretch still open,
 * without altering either, so it can be asked in mid-stream; describe() and warning() put its
 * answer into words.
 */
#include "ArrivalRate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace quillcast::inspect {
namespace {

using arrival::kLatenessAllowance;
using arrival::kPause;
using arrival::kSettle;
using arrival::kWindow;
using arrival::middle;
// From a stretch's first timed frame to its last: room for its start and end windows.
constexpr double kMinStretch = kSettle + 2 * kWindow;
constexpr double kMinMeasured = 1.0;
// A share of the header rate: at 48000 Hz, 47040 to 48960 Hz still counts as matching.
constexpr double kTolerance = 0.02;

std::string print(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace

// samples has to be a running total, because it is set against the time since the first call:
// 48000 samples at 48000 Hz after 1.5 s give a lateness of 0.5 s. Only changes in lateness within
// a stretch matter, so a constant offset does no harm. A call that is not drained adds no point
// but still counts as activity for the pause check.
void ArrivalRate::frames(Clock::time_point time, std::uint64_t samples, std::uint32_t headerRate, bool drained,
                         bool gap) {
    const bool firstRead = !started;
    if (firstRead) {
        started = true;
        origin = time;
    }
    rate = headerRate;
    const double t = std::chrono::duration<double>(time - origin).count();
    if (!firstRead && (gap || t - lastFrame > kPause)) {
        close();
        cut = true;
    }
    lastFrame = t;
    if (drained && headerRate)
        add({t, t - double(samples) / headerRate});
}

void ArrivalRate::add(const Point& point) {
    if (!open) {
        open = true;
        // Only a stretch begun before the first break is the opening one; verdict() treats a fast
        // rate differently there.
        opening = !cut;
        first = point;
        blocks.clear();
        block.clear();
        recent.clear();
        blockStart = point.time + kSettle;
    }
    if (point.time < blockStart)
        return;  // settling
    // Windows stay on a fixed grid from blockStart. A point that skips several windows closes the
    // filled one, and the empty ones leave no entry in blocks.
    for (; point.time >= blockStart + kWindow; blockStart += kWindow) {
        if (!block.empty())
            blocks.push_back(middle(block));
        block.clear();
    }
    block.push_back(point);
    recent.push_back(point);
    while (point.time - recent.front().time > kWindow)
        recent.pop_front();
}

ArrivalRate::Totals ArrivalRate::withOpenStretch() const {
    Totals totals = done;
    if (!open || recent.empty() || recent.back().time - first.time < kMinStretch)
        return totals;
    // Until a first window is complete, the one being filled serves as the start.
    const Point start = blocks.empty() ? middle(block) : blocks.front(), end = middle(recent);
    const double span = end.time - start.time;
    if (span <= 0)
        return totals;
    // Lateness that grows by a share of the time passed means samples that came short by that share.
    const auto between = [&](const Point& a, const Point& b) { return arrival::rateBetween(rate, a, b); };
    const auto note = [&](double hz) {
        totals.lowest = std::min(totals.lowest, hz);
        totals.highest = std::max(totals.highest, hz);
    };
    const double hz = between(start, end);
    note(hz);
    // Each stretch allows a band of rates that narrows with its length, and low and high keep the
    // overlap of all bands. Bands of 0.99 to 1.01 and 1.04 to 1.06 leave low 1.04 above high 1.01:
    // no single rate fits both.
    totals.low = std::max(totals.low, hz / rate - kLatenessAllowance / span);
    totals.high = std::min(totals.high, hz / rate + kLatenessAllowance / span);
    // The half second nearest the middle, against the line between the ends.
    const Point* mid = nullptr;
    for (const Point& candidate : blocks)
        if (candidate.time > start.time && candidate.time < end.time &&
            (!mid || std::fabs(candidate.time - (start.time + end.time) / 2) <
                         std::fabs(mid->time - (start.time + end.time) / 2)))
            mid = &candidate;
    if (mid) {
        // With lateness going from 0 to 0.4 s over 10 s, the line gives 0.2 s at 5 s; a middle
        // window at 0.5 s is 0.3 s off it.
        const double online = start.lateness + (end.lateness - start.lateness) * (mid->time - start.time) / span;
        if (std::fabs(mid->lateness - online) > kLatenessAllowance) {
            totals.unsteady = true;
            note(between(start, *mid));
            note(between(*mid, end));
        }
    }
    if (opening)
        totals.opening = hz / rate;
    totals.seconds += span;
    // Weighted by span, so that dividing by seconds in verdict() lets long stretches count for
    // more.
    totals.samples += hz * span;
    ++totals.stretches;
    return totals;
}

void ArrivalRate::close() {
    // Must come before open is cleared, or the stretch would be left out of the totals.
    done = withOpenStretch();
    open = false;
}

ArrivalRate::Verdict ArrivalRate::verdict() const {
    const Totals totals = withOpenStretch();
    Verdict verdict;
    verdict.seconds = totals.seconds;
    if (totals.seconds < kMinMeasured || !rate)
        return verdict;
    verdict.tooShort = false;
    verdict.rate = totals.samples / totals.seconds;
    if (totals.unsteady || totals.low - totals.high > kTolerance) {
        verdict.changed = true;
        verdict.lowest = totals.lowest;
        verdict.highest = totals.highest;
        return verdict;
    }
    const double off = std::fabs(verdict.rate / rate - 1);
    // A fast rate counts against the header only if the opening stretch ran fast too; otherwise it
    // may be a backlog being delivered after a break.
    if (verdict.rate > rate && off > kTolerance && !(totals.opening - 1 > kTolerance)) {
        verdict.fastAfterBreak = true;
        return verdict;
    }
    // Every stretch brings its own uncertainty at the ends, so the allowance grows with their
    // number. If it came to 0.2 s, a 5 % deviation over 2 s (0.1 s) would prove nothing yet, and
    // secondsNeeded would be 4.
    const double allowance = totals.stretches * kLatenessAllowance;  // in seconds of arrival
    if (off <= kTolerance)
        return verdict;
    if (off * totals.seconds > allowance)
        verdict.differs = true;
    else
        verdict.secondsNeeded = allowance / off;
    return verdict;
}

std::string ArrivalRate::describe(const Verdict& verdict, std::uint32_t headerRate) {
    if (!headerRate)
        return "-";
    if (verdict.changed)
        return print(
            "- (not one rate: between %.0f and %.0f Hz at times over %.1f s; a producer catching up after a "
            "hold-up, or a device that changed, does this)",
            verdict.lowest, verdict.highest, verdict.seconds);
    if (verdict.tooShort)
        return print(
            "- (too short to judge: %.1f s of frames arriving without a pause or a dropped chunk, "
            "%.0f s needed)",
            verdict.seconds, kMinMeasured);
    std::string text = print("%.0f Hz over %.1f s", verdict.rate, verdict.seconds);
    const double percent = 100 * verdict.rate / headerRate;
    if (verdict.fastAfterBreak)
        text += print(
            " (%.1f %% of the %u Hz in the frame headers, but only after a pause or a dropped chunk, as when "
            "a producer catches up after a hold-up: not judged)",
            percent, headerRate);
    if (verdict.differs)
        text += print(", %.1f %% of the %u Hz in the frame headers", percent, headerRate);
    else if (verdict.secondsNeeded > 0)
        text += print(" (%.1f %% of the %u Hz in the frame headers; too short a run to be sure: about %.0f s needed)",
                      percent, headerRate, std::ceil(verdict.secondsNeeded));
    return text;
}

std::string ArrivalRate::warning(const Verdict& verdict, std::uint32_t headerRate) {
    if (!verdict.differs)
        return {};
    // Above 1 when too few samples arrive: 48000 / 44100 reads as 1.09 times too fast. Below 1 the
    // ratio is inverted, so the printed factor is not less than 1.
    const double speed = headerRate / verdict.rate;
    return print(
        "quillcast-inspect: the samples arrived at %.0f a second, but the frame headers say %u Hz: played at "
        "%u Hz the audio runs %.2f times too %s\n",
        verdict.rate, headerRate, headerRate, speed > 1 ? speed : 1 / speed, speed > 1 ? "fast" : "slow");
}

}  // namespace quillcast::inspect
