#include "StreamWatch.h"

namespace quillcast::pulse {

StreamWatch::Usec StreamWatch::start(Usec now, bool suspended) {
    anyDelivery = false;
    deliveriesSeen = 0;
    return suspend(now, suspended);
}

StreamWatch::Usec StreamWatch::suspend(Usec now, bool suspended) {
    isSuspended = suspended;
    lastTick = silenceFrom = now;
    silenceFrames = 0;
    quiet = 0;
    return now + (suspended ? kSilenceTickUsec : kTickUsec);
}

StreamWatch::Verdict StreamWatch::tick(Usec now, std::uint64_t deliveries) {
    const Usec elapsed = now > lastTick ? now - lastTick : 0;
    lastTick = now;
    const bool delivered = deliveries != deliveriesSeen;
    deliveriesSeen = deliveries;
    anyDelivery = anyDelivery || delivered;
    if (isSuspended) {
        // Audio that still comes (a server that does not really stop the sink) has the say.
        if (delivered) {
            silenceFrom = now;
            silenceFrames = 0;
        }
        const std::uint64_t due = (now - silenceFrom) * rate / 1'000'000;
        const std::uint64_t owed = due - silenceFrames;
        silenceFrames = due;
        return {Verdict::silence, owed, now + kSilenceTickUsec};
    }
    if (delivered)
        quiet = 0;
    else if (elapsed <= kLateUsec)
        quiet += elapsed;
    if (quiet >= (anyDelivery ? kStallUsec : kFirstDataUsec))
        return {Verdict::stalled, 0, 0};
    return {Verdict::fine, 0, now + kTickUsec};
}

}  // namespace quillcast::pulse
