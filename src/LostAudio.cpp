// The one rule for what a jump of the input sample time stands for. Tap queue (jumpIsLost) and
// main queue (the signs' writers).
#include "LostAudio.h"

namespace quillcast {

void LossSigns::beat(HostUsec now) {
    const HostUsec before = beatAt.load(std::memory_order_relaxed);
    if (before != 0 && now > before + kBeatUsec + kLateUsec) {
        holdUpFrom.store(before, std::memory_order_relaxed);
        holdUpCount.fetch_add(1, std::memory_order_release);
    }
    beatAt.store(now, std::memory_order_release);
}

bool jumpIsLost(const JumpEvidence& evidence) {
    if ((evidence.flags & kDeliveryLostSpan) != 0 || evidence.overloaded)
        return true;
    // Deliveries flowed until the hold-up began at `from` (no earlier than the tick before it).
    const auto flowedInto = [&](HostUsec from) { return evidence.previous + LossSigns::kFlowingUsec >= from; };
    if (evidence.holdUpSeen && flowedInto(evidence.holdUpFrom))
        return true;
    // The IO block may run before the late tick after a hold-up: the timer is overdue now.
    const bool overdue =
        evidence.lastBeat != 0 && evidence.now > evidence.lastBeat + LossSigns::kBeatUsec + LossSigns::kLateUsec;
    return overdue && flowedInto(evidence.lastBeat);
}

}  // namespace quillcast
