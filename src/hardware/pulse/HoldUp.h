// Hold-ups of the helper itself (stopped, starved of the processor), as logic over a clock it is
// handed (microseconds of a monotonic clock) and no sound server.
//
// While the helper does not run, the server keeps each stream's audio for it, up to the stream's
// buffer, and hands that backlog over at once when it runs again; past the buffer it drops audio,
// and PipeWire's pulse server then drops all of it. So after a hold-up:
// - the backlog window: for a short while the streams' data is mostly backlog, which the owner
//   waits for on every stream, however far apart the streams' backlogs come, and hands out as fast
//   as a reader takes it;
// - what the server dropped is measured on the capture's frames as they come (the sink's monitor,
//   or the applications' mix: each stream overflows at a moment of its own) against the wall clock,
//   and lost.
//
// The measure: offset = (frames so far) / rate - now. Steady capture keeps the best (largest)
// offset of any second the same, since the frames come with the sink's latency; audio the server
// dropped lowers it for good. The best offset of the second before the hold-up, less the
// best one over the window after it, is the time the server dropped.
#pragma once

#include <cstdint>

namespace quillcast::pulse {

class HoldUp {
public:
    using Usec = std::uint64_t;

    // The loop's callbacks come every fragment (at most a coarse one, 160 ms) while capture runs,
    // or every silence tick: a pause this long means the helper did not run. Shorter ones the
    // mix's own wait absorbs.
    static constexpr Usec kHeldUpUsec = 1'000'000;
    // The backlog comes within milliseconds; the window also holds a live delivery of the monitor
    // at its coarse fragment to measure by.
    static constexpr Usec kBacklogUsec = 500'000;
    // Less than this dropped counts as none: the offsets of two windows differ by a little.
    static constexpr Usec kLeastLostUsec = 20'000;

    explicit HoldUp(std::uint32_t rate = 0) : rate(rate) {}

    // Each callback of the loop, before it uses any data. Returns how long the helper was held up,
    // when a hold-up has just ended (its backlog window opens); 0 otherwise.
    Usec awake(Usec now);
    // Whether data that comes now is in a hold-up's backlog window.
    bool inBacklog(Usec now) const { return judging && now < windowEnd; }
    // The capture made `frames`, data or silence. Returns the frames the server dropped during the
    // last hold-up, once, after its window.
    std::uint64_t clocked(Usec now, std::uint64_t frames);

private:
    std::int64_t offsetAt(Usec now) const;

    std::uint32_t rate;
    Usec last = 0;  // the last callback
    std::uint64_t position = 0;
    // The best offsets (µs) of the second under way and of the one before.
    Usec bucketStart = 0;
    bool anyBefore = false;
    std::int64_t bestNow = 0;
    std::int64_t bestPrevious = 0;
    bool anyPrevious = false;
    // A hold-up being judged.
    bool judging = false;
    bool measured = false;  // there was a measure from before it
    Usec windowEnd = 0;
    std::int64_t bestBefore = 0;
    std::int64_t bestAfter = 0;
    bool anyAfter = false;
};

}  // namespace quillcast::pulse
