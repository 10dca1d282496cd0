// The speed rule over the arrivals it is handed. Main queue.
#include "ArrivalSpeed.h"

#include <cmath>

namespace quillcast {

// Closes the stretch but leaves its points in place: while open is false measuredSeconds gives 0,
// and the next arrival without a backlog mark clears them as it opens a new stretch.
void ArrivalSpeed::cut() {
    open = false;
    timed = false;
}

void ArrivalSpeed::arrived(const Arrival& arrival) {
    const bool continues = open && !arrival.backlog && arrival.time >= last &&
                           double(arrival.time - last) / 1e6 <= arrival::kPause &&
                           (!timed || !arrival.timed || std::fabs(arrival.sampleTime - nextSampleTime) < 0.5);
    if (arrival.backlog) {
        cut();
        return;
    }
    if (!continues) {
        open = true;
        origin = arrival.time;
        framesSoFar = 0;
        window.clear();
        blocks.clear();
        recent.clear();
        windowStart = arrival::kSettle;
    }
    last = arrival.time;
    timed = arrival.timed;
    nextSampleTime = arrival.sampleTime + double(arrival.frames);
    const double t = double(arrival.time - origin) / 1e6;
    // Host time marks a delivery's first frame: lateness counts the frames before it.
    add({t, t - framesSoFar / rate});
    framesSoFar += double(arrival.frames);
}

void ArrivalSpeed::add(const arrival::Point& point) {
    if (point.time < arrival::kSettle)
        return;
    // Closes each half second the point has passed. With windowStart at 0.25, a point at 0.80
    // turns the points before 0.75 into one block and moves windowStart to 0.75.
    for (; point.time >= windowStart + arrival::kWindow; windowStart += arrival::kWindow) {
        if (!window.empty())
            blocks.push_back(arrival::middle(window));
        window.clear();
    }
    window.push_back(point);
    recent.push_back(point);
    // Ends at the latest at the point just pushed, so recent is never emptied here.
    while (point.time - recent.front().time > arrival::kWindow)
        recent.pop_front();
    while (blocks.size() > 1 && blocks.back().time - blocks.front().time > kSpanSeconds)
        blocks.pop_front();
}

double ArrivalSpeed::measuredSeconds() const {
    if (!open || blocks.empty() || recent.empty())
        return 0;
    return arrival::middle(recent).time - blocks.front().time;
}

double ArrivalSpeed::measuredRate() const {
    if (measuredSeconds() <= 0)
        return 0;
    return arrival::rateBetween(rate, blocks.front(), arrival::middle(recent));
}

bool ArrivalSpeed::wrongSpeed() const {
    const double seconds = measuredSeconds();
    // Also guards what follows: 10 s or more means that blocks and recent hold points and that the
    // division by seconds is sound.
    if (seconds < kMinSeconds)
        return false;
    const arrival::Point start = blocks.front(), end = arrival::middle(recent);
    // One rate all along: the half second nearest the middle lies on the line between the ends.
    const double halfway = (start.time + end.time) / 2;
    const arrival::Point* mid = nullptr;
    for (const arrival::Point& block : blocks)
        if (!mid || std::fabs(block.time - halfway) < std::fabs(mid->time - halfway))
            mid = &block;
    // At 44.1 kHz under a 48 kHz label lateness grows by 0.08125 s a second: 0.8125 over 10 s,
    // about 0.406 halfway, and the share is 0.08125, so true. Had the same 0.8125 come in one jump
    // before the middle, the middle would lie 0.4 s off the line, so false.
    const double online = start.lateness + (end.lateness - start.lateness) * (mid->time - start.time) / seconds;
    if (std::fabs(mid->lateness - online) > arrival::kLatenessAllowance)
        return false;
    return std::fabs(arrival::rateBetween(rate, start, end) / rate - 1) >= kReportShare;
}

}  // namespace quillcast
