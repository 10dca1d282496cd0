// The rate at which samples really arrived, against the rate the frame headers give. A stream whose
// audio comes at half its labelled rate (a device that changed its own rate under the capture)
// looks sound frame by frame; only the clock tells.
//
// What is measured, and why so:
// - The stream carries no timestamps, so the reader's clock is all there is, and a frame is timed
//   when a read completes it. Only the last frame of a read that emptied the pipe is timed: frames
//   behind it in a fuller pipe had waited there.
// - The run is cut into stretches at every sequence gap and wherever no frame came for a quarter of
//   a second. A gap's chunks held an unknown number of samples; in a silence the producer had
//   nothing to give (an idle output), was held up, or the reader was; what then comes at once had
//   waited. None of it says anything about the rate, so nothing between the last timed frame before
//   a cut and the first one after it counts.
// - In each stretch the rate comes from how the frames' lateness (against the header's rate)
//   moved between its first half second, after a quarter second to settle, and its last: the
//   middle time and middle lateness of each. A producer that catches up in a burst after a hold-up,
//   a short hold-up near the end, or a sink's monitor that hands out at once what it rendered
//   ahead, each moves only a minority of the frames in a window.
// - A device's rate holds. Where the middle of a stretch is off the line between its ends, or the
//   stretches disagree, something else set the pace (a producer catching up at a bounded speed
//   after a hold-up does, for seconds): the rate is then shown as not one, and not judged.
// - A producer outpaces its own clock only while it catches up, after it fell behind: a hold-up,
//   which shows as a cut. Faster than labelled is therefore called only where the run's opening
//   stretch shows it too.
// - Stretches under 1.25 s, and runs with under a second of them in all, are not judged. What is
//   left can still be off by how much later one end point came than the other, allowed up to a
//   tenth of a second a stretch: a difference from the header's rate is called only where it is
//   beyond both that and 2 %. A healthy device's clock is within a fraction of that of the host's.
#pragma once

#include "ArrivalStretch.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace quillcast::inspect {

class ArrivalRate {
public:
    using Clock = std::chrono::steady_clock;

    // A read that completed at least one frame, at `time`; `samples` counts every sample decoded so
    // far. `drained`: the read took all there was. `gap`: chunks were dropped before one of its frames.
    void frames(Clock::time_point time, std::uint64_t samples, std::uint32_t headerRate, bool drained, bool gap);

    struct Verdict {
        double seconds = 0;  // steady arrival measured over
        double rate = 0;     // samples per second over those seconds
        bool tooShort = true;
        bool changed = false;            // not one rate: stretches, or the halves of one, disagree
        double lowest = 0, highest = 0;  // then the slowest and fastest of them
        bool fastAfterBreak = false;     // faster than labelled, but not in the run's opening stretch
        bool differs = false;            // called: off by more than 2 % and more than the allowance
        double secondsNeeded = 0;        // for a difference over 2 % that the run was too short to call
    };
    Verdict verdict() const;

    // The summary's line ("measured rate: ...") and, where the rates differ, the plain warning.
    static std::string describe(const Verdict& verdict, std::uint32_t headerRate);
    static std::string warning(const Verdict& verdict, std::uint32_t headerRate);

    using Point = arrival::Point;  // time: seconds since the first frame

private:
    struct Totals {
        double seconds = 0;
        double samples = 0;
        int stretches = 0;
        // Each stretch's rate, as a share of the header's, give or take its allowance: the highest
        // low end and the lowest high end, which one rate would keep in order.
        double low = -1e9, high = 1e9;
        double lowest = 1e12, highest = 0;  // Hz
        bool unsteady = false;
        double opening = 0;  // the opening stretch's rate, as a share of the header's; 0 unmeasured
    };
    void add(const Point& point);
    void close();
    Totals withOpenStretch() const;

    std::uint32_t rate = 0;
    bool started = false;
    Clock::time_point origin{};
    double lastFrame = 0;
    bool cut = false;  // the run has been cut: the stretch under way is not its opening one
    // The open stretch: its first timed frame, the middle frame of each half second since it
    // settled, the frames of the half second under way, and those of its last half second.
    bool open = false;
    bool opening = false;
    Point first{};
    std::vector<Point> blocks;
    std::vector<Point> block;
    double blockStart = 0;
    std::deque<Point> recent;
    Totals done;
};

}  // namespace quillcast::inspect
