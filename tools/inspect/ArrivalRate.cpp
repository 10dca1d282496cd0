#include "ArrivalRate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillcast::inspect {
namespace {

constexpr double kPause = 0.25;      // s without a frame that cuts the run
constexpr double kEndWindow = 0.5;   // s at each end of a stretch where its end point is chosen
constexpr double kMinStretch = 1.0;  // s from a stretch's first timed frame to its last
constexpr double kMinMeasured = 1.0;
// How much later than the other a stretch's end point may still have come, after each was chosen
// as the least late of half a second: a busy machine's scheduling, a short hold-up of either side.
constexpr double kLatenessAllowance = 0.1;
constexpr double kTolerance = 0.02;

std::string print(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace

void ArrivalRate::frames(Clock::time_point time, std::uint64_t samples, std::uint32_t headerRate, bool drained,
                         bool gap) {
    if (!started) {
        started = true;
        origin = time;
    }
    const double t = std::chrono::duration<double>(time - origin).count();
    if (gap || t - lastFrame > kPause)
        close();
    lastFrame = t;
    if (drained && headerRate)
        add({t, samples, t - double(samples) / headerRate});
}

void ArrivalRate::add(const Point& point) {
    if (!open) {
        open = true;
        first = start = point;
    } else if (point.time - first.time <= kEndWindow && point.lateness < start.lateness) {
        start = point;
    }
    recent.push_back(point);
    while (point.time - recent.front().time > kEndWindow)
        recent.pop_front();
}

ArrivalRate::Totals ArrivalRate::withOpenStretch() const {
    Totals totals = done;
    if (!open || recent.back().time - first.time < kMinStretch)
        return totals;
    const Point* end = nullptr;
    for (const Point& point : recent)
        if (point.time > start.time && (!end || point.lateness < end->lateness))
            end = &point;
    if (!end)
        return totals;
    totals.seconds += end->time - start.time;
    totals.samples += double(end->samples - start.samples);
    ++totals.stretches;
    return totals;
}

void ArrivalRate::close() {
    done = withOpenStretch();
    open = false;
    recent.clear();
}

ArrivalRate::Verdict ArrivalRate::verdict(std::uint32_t headerRate) const {
    const Totals totals = withOpenStretch();
    Verdict verdict;
    verdict.seconds = totals.seconds;
    if (totals.seconds < kMinMeasured || !headerRate)
        return verdict;
    verdict.tooShort = false;
    verdict.rate = totals.samples / totals.seconds;
    const double off = std::fabs(verdict.rate / headerRate - 1);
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
    if (verdict.tooShort)
        return print(
            "- (too short to judge: %.1f s of frames arriving without a pause or a dropped chunk, "
            "%.0f s needed)",
            verdict.seconds, kMinMeasured);
    std::string text = print("%.0f Hz over %.1f s", verdict.rate, verdict.seconds);
    const double percent = 100 * verdict.rate / headerRate;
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
    const double speed = headerRate / verdict.rate;
    return print(
        "quillcast-inspect: the samples arrived at %.0f a second, but the frame headers say %u Hz: played at "
        "%u Hz the audio runs %.2f times too %s\n",
        verdict.rate, headerRate, headerRate, speed > 1 ? speed : 1 / speed, speed > 1 ? "fast" : "slow");
}

}  // namespace quillcast::inspect
