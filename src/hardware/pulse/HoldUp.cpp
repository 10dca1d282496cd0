/*
 * Detects a long pause between callbacks and works out how many frames were dropped in it. awake()
 * saves the best offset from before and opens a window; clocked() collects the best one since and
 * settles the loss at the first delivery at or after windowEnd.
 */
#include "HoldUp.h"

#include <algorithm>

namespace quillcast::pulse {

HoldUp::Usec HoldUp::awake(Usec now) {
    const Usec since = last != 0 && now > last ? now - last : 0;
    last = now;
    if (since < kHeldUpUsec)
        return 0;
    // A hold-up inside the window of another is judged with the other's measure from before.
    if (!judging) {
        measured = anyBefore;
        bestBefore = anyPrevious ? std::max(bestPrevious, bestNow) : bestNow;
    }
    judging = true;
    anyAfter = false;
    windowEnd = now + kBacklogUsec;
    return since;
}

std::int64_t HoldUp::offsetAt(Usec now) const { return std::int64_t(position * 1'000'000 / rate) - std::int64_t(now); }

std::uint64_t HoldUp::clocked(Usec now, std::uint64_t frames) {
    if (rate == 0)
        return 0;
    position += frames;
    const std::int64_t offset = offsetAt(now);
    if (judging) {
        bestAfter = anyAfter ? std::max(bestAfter, offset) : offset;
        anyAfter = true;
        if (now < windowEnd)
            return 0;
        judging = false;
        std::uint64_t lost = 0;
        if (measured && bestBefore - bestAfter >= std::int64_t(kLeastLostUsec)) {
            // A best offset 100,000 µs lower at 48,000 Hz gives 4,800 frames; adding them to
            // position lifts the offset back to its old level, so the same loss is not counted
            // again.
            lost = std::uint64_t(bestBefore - bestAfter) * rate / 1'000'000;
            position += lost;
        }
        // The measure starts again from here.
        bucketStart = now;
        bestNow = offsetAt(now);
        anyBefore = true;
        anyPrevious = false;
        return lost;
    }
    if (!anyBefore || now >= bucketStart + 1'000'000) {
        bestPrevious = bestNow;
        // On the first delivery bestNow is still its initial 0, which must not pass for a measure.
        anyPrevious = anyBefore;
        bucketStart = now;
        bestNow = offset;
        anyBefore = true;
    } else {
        bestNow = std::max(bestNow, offset);
    }
    return 0;
}

}  // namespace quillcast::pulse
