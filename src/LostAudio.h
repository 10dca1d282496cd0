// What a forward jump of a delivery's input sample time stands for, decided here and nowhere else:
// audio that was due and lost (it uses up sequence numbers), or time in which none was due (it uses
// none). Only a positive sign that audio was due makes a jump lost:
//   - the back end's own mark on the time stamp, kDeliveryLostSpan (the pulse back end sets it on
//     every jump it knows stands for lost audio: a hold-up taken out of the mix, what the server
//     dropped);
//   - an overload notice ('over' on the aggregate device: an IO cycle ran past its deadline) since
//     the delivery before;
//   - the helper's own hold-up while deliveries flowed: the delivery timer, once a second on the main
//     queue, came late (or is overdue now, where the IO block runs first after the hold-up), and the
//     delivery before the jump came no earlier than just before the hold-up began.
// Nothing played, a paused device, sleep (the host clock stands still in it, so no timer is late by
// it): no sign, no gap.
//
// The signs are written on the main queue and read by the writer on the tap queue, lock-free.
#pragma once

#include "hardware/AudioTypes.h"

#include <atomic>
#include <cstdint>

namespace quillcast {

using HostUsec = std::uint64_t;

// Now on the host clock, in microseconds: the clock of the IO block's time stamps.
inline HostUsec hostClockUsec() { return AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000; }

// When a delivery came: its time stamp's host time where valid, else the host clock now.
inline HostUsec arrivalUsec(const AudioTimeStamp* time) {
    if (time != nullptr && (time->mFlags & kAudioTimeStampHostTimeValid) != 0)
        return AudioConvertHostTimeToNanos(time->mHostTime) / 1000;
    return hostClockUsec();
}

class LossSigns {
public:
    // The timer's period, and how much later than due a tick (or the IO block, looking at the
    // timer) must find it to take the helper as held up: a busy main queue runs a tick within
    // milliseconds; a stopped or starved process misses it by seconds.
    static constexpr HostUsec kBeatUsec = 1'000'000;
    static constexpr HostUsec kLateUsec = 500'000;
    // How long before a hold-up began the delivery before a jump may have come and still count as
    // "deliveries flowed": a few IO cycles (the Mac's are 10 ms or so; the pulse back end's 160 ms).
    static constexpr HostUsec kFlowingUsec = 500'000;

    // The overload listener (main queue).
    void overloaded() { overloadCount.fetch_add(1, std::memory_order_release); }
    // Each tick of the delivery timer (main queue), at `now` on the host clock.
    void beat(HostUsec now);

    struct Seen {
        std::uint32_t overloads = 0;
        std::uint32_t holdUps = 0;
    };
    Seen seen() const {
        return {overloadCount.load(std::memory_order_acquire), holdUpCount.load(std::memory_order_acquire)};
    }
    HostUsec lastBeat() const { return beatAt.load(std::memory_order_acquire); }
    HostUsec lastHoldUpFrom() const { return holdUpFrom.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint32_t> overloadCount{0};
    std::atomic<std::uint32_t> holdUpCount{0};
    std::atomic<HostUsec> holdUpFrom{0};  // the tick before the last late one: the hold-up began after it
    std::atomic<HostUsec> beatAt{0};      // 0: no tick yet
};

// Everything the rule looks at for one jump.
struct JumpEvidence {
    UInt32 flags = 0;         // the delivery's time-stamp flags
    bool overloaded = false;  // an overload notice came since the delivery before
    bool holdUpSeen = false;  // a late tick came since the delivery before ...
    HostUsec holdUpFrom = 0;  // ... after the tick at this time
    HostUsec lastBeat = 0;    // the timer's last tick (0: none yet)
    HostUsec now = 0;         // this delivery's arrival
    HostUsec previous = 0;    // the delivery before's
};

// Whether the jump is audio that was due and lost.
bool jumpIsLost(const JumpEvidence& evidence);

}  // namespace quillcast
