// The watch of a running record stream, as logic over a clock it is handed (microseconds of a
// monotonic clock) and no sound server: while the sink is suspended the stream owes silence at
// its rate, so the time line stays whole; otherwise a stream that delivers nothing for too long
// means a hung server. Time in which the helper itself did not run (stopped, or starved of the
// processor) is not the server's silence, and what the server sent meanwhile may still be
// waiting to be read: a tick that comes that late judges nothing.
#pragma once

#include <cstdint>

namespace quillcast::pulse {

class StreamWatch {
public:
    using Usec = std::uint64_t;

    // How often a running stream is looked at; while suspended, silence goes out a fragment at a time.
    static constexpr Usec kTickUsec = 250'000;
    static constexpr Usec kSilenceTickUsec = 40'000;
    // Nothing delivered for this long means a hung server; before the first data an idle sink may
    // first finish a long block, so it gets longer.
    static constexpr Usec kStallUsec = 2'500'000;
    static constexpr Usec kFirstDataUsec = 4'000'000;
    // A tick later than this after the one before means the helper was not running in between.
    static constexpr Usec kLateUsec = 2 * kTickUsec;

    struct Verdict {
        enum Kind { fine, silence, stalled };
        Kind kind = fine;
        std::uint64_t frames = 0;  // silence owed now (silence)
        Usec next = 0;             // when to tick again (fine, silence)
    };

    explicit StreamWatch(std::uint32_t rate = 0) : rate(rate) {}

    // The stream is ready; returns when to tick first.
    Usec start(Usec now, bool suspended);
    // The server suspended or resumed the sink: either way the stream owes nothing yet. Returns
    // when to tick next.
    Usec suspend(Usec now, bool suspended);
    // At or after the time the last call asked for, with the stream's deliveries so far.
    Verdict tick(Usec now, std::uint64_t deliveries);

    bool suspended() const { return isSuspended; }

private:
    std::uint32_t rate;
    bool isSuspended = false;
    bool anyDelivery = false;
    std::uint64_t deliveriesSeen = 0;
    Usec lastTick = 0;
    Usec quiet = 0;  // the server's silence so far, as the ticks on time saw it
    Usec silenceFrom = 0;
    std::uint64_t silenceFrames = 0;  // delivered since silenceFrom
};

}  // namespace quillcast::pulse
