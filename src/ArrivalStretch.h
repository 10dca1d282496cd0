// How arrival is timed against a rate, shared by the inspector's measured rate
// (tools/inspect/ArrivalRate.*) and the helper's own speed rule (ArrivalSpeed.*): stretches are cut
// where nothing came for kPause; each stretch's ends are the middles of half-second windows, after
// kSettle at its start; a stretch's rate follows from how lateness (time less samples over the
// labelled rate) moved between them. Plain C++20, no allocation but the window's copy.
#pragma once

#include <algorithm>
#include <vector>

namespace quillcast::arrival {

inline constexpr double kPause = 0.25;   // s without arrival that cuts a stretch
inline constexpr double kSettle = 0.25;  // s at the start of a stretch not used
inline constexpr double kWindow = 0.5;   // s at each end of a stretch whose middle is an end point
// How much later than the other a stretch's end point may still have come: scheduling on a busy
// machine, frames of one delivery read apart, a sink's monitor that hands out what it has rendered
// ahead.
inline constexpr double kLatenessAllowance = 0.1;

struct Point {
    double time;      // seconds since the stretch's (or run's) origin
    double lateness;  // time - samples so far / labelled rate: only its differences mean anything
};

// A window's middle time and its middling lateness. Late arrivals after a short hold-up and early
// ones handed out ahead are each a minority; where lateness drifts evenly (a rate that is not the
// label's), its middle value is the one at the middle time.
template <class Points>
Point middle(const Points& points) {
    std::vector<double> times, latenesses;
    for (const Point& point : points) {
        times.push_back(point.time);
        latenesses.push_back(point.lateness);
    }
    const auto median = [](std::vector<double>& values) {
        const auto at = values.begin() + values.size() / 2;
        std::nth_element(values.begin(), at, values.end());
        return *at;
    };
    return {median(times), median(latenesses)};
}

// The rate samples came at between two points: lateness that grows by a share of the time passed
// means samples that came short by that share.
inline double rateBetween(double labelledRate, const Point& a, const Point& b) {
    return labelledRate * (1 - (b.lateness - a.lateness) / (b.time - a.time));
}

}  // namespace quillcast::arrival
