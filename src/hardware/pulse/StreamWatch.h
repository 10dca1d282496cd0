// The watch of a running record stream, as logic over a clock it is handed (microseconds of a
// monotonic clock) and no sound server: while the sink is suspended the stream owes silence at
// its rate, so the time line stays whole; otherwise a stream that delivers nothing for too long
// means a hung server. It wakes only at the moment the silence would reach that limit, so steady
// capture wakes the loop for the server's deliveries alone.
//
// Time in which the helper itself did not run (stopped, or starved of the processor) is not the
// server's silence: a tick that comes that late judges nothing and counts the silence from then.
// And what the server sent may be waiting to be read (the loop runs its timers before it reads):
// a stall is called only when a second look, after the loop has read, still finds nothing.
#pragma once

#include <cstdint>

namespace quillcast::pulse {

class StreamWatch {
public:
    using Usec = std::uint64_t;

    // While suspended, silence goes out a fragment at a time.
    static constexpr Usec kSilenceTickUsec = 40'000;
    // Nothing delivered for this long means a hung server; before the first data an idle sink may
    // first finish a long block, so it gets longer.
    static constexpr Usec kStallUsec = 2'500'000;
    static constexpr Usec kFirstDataUsec = 4'000'000;
    // The most silence owed at once: a helper that did not run while the sink was suspended makes
    // up no more than a running stream's backlog, not the whole time it was stopped.
    static constexpr Usec kMostSilenceUsec = 2'000'000;
    // A tick this much later than asked means the helper was not running in between.
    static constexpr Usec kLateUsec = 500'000;
    // The second look before a stall is called.
    static constexpr Usec kLookAgainUsec = 250'000;

    struct Verdict {
        enum Kind { fine, silence, stalled };
        Kind kind = fine;
        std::uint64_t frames = 0;  // silence owed now (silence)
        Usec next = 0;             // when to tick again (fine, silence)
    };

    explicit StreamWatch(std::uint32_t rate = 0) : rate(rate) {}

    // The stream is ready; returns when to tick first.
    Usec start(Usec now, bool suspended);
    // The server delivered (data or a hole).
    void delivered(Usec now) {
        lastData = now;
        anyDelivery = deliveredSinceTick = true;
    }
    // The server suspended or resumed the sink: either way the stream owes nothing yet. Returns
    // when to tick next.
    Usec suspend(Usec now, bool suspended);
    // At or after the time the last call asked for.
    Verdict tick(Usec now);

    bool suspended() const { return isSuspended; }

private:
    Usec allowed() const { return anyDelivery ? kStallUsec : kFirstDataUsec; }

    std::uint32_t rate;
    bool isSuspended = false;
    bool anyDelivery = false;
    bool deliveredSinceTick = false;
    bool lookingAgain = false;
    Usec scheduled = 0;  // when the last answer asked to tick
    Usec lastData = 0;   // the last delivery, or the last reason to count silence from later
    Usec silenceFrom = 0;
    std::uint64_t silenceFrames = 0;  // delivered since silenceFrom
};

}  // namespace quillcast::pulse
