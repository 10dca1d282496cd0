#include "StreamWatch.h"

namespace quillcast::pulse {

StreamWatch::Usec StreamWatch::start(Usec now, bool suspended) {
    anyDelivery = false;
    return suspend(now, suspended);
}

StreamWatch::Usec StreamWatch::suspend(Usec now, bool suspended) {
    isSuspended = suspended;
    deliveredSinceTick = lookingAgain = false;
    lastData = silenceFrom = now;
    silenceFrames = 0;
    scheduled = now + (suspended ? kSilenceTickUsec : allowed());
    return scheduled;
}

StreamWatch::Verdict StreamWatch::tick(Usec now) {
    const bool delivered = deliveredSinceTick;
    deliveredSinceTick = false;
    if (isSuspended) {
        // Audio that still comes (a server that does not really stop the sink) has the say.
        if (delivered) {
            silenceFrom = now;
            silenceFrames = 0;
        }
        const std::uint64_t due = (now - silenceFrom) * rate / 1'000'000;
        std::uint64_t owed = due - silenceFrames;
        silenceFrames = due;
        // After a stretch in which the helper did not run, no more than a running stream would have
        // had waiting for it; the count starts again from now.
        if (owed > kMostSilenceUsec * rate / 1'000'000) {
            owed = kMostSilenceUsec * rate / 1'000'000;
            silenceFrom = now;
            silenceFrames = 0;
        }
        scheduled = now + kSilenceTickUsec;
        return {Verdict::silence, owed, scheduled};
    }
    const Usec lateBy = now > scheduled ? now - scheduled : 0;
    if (lateBy > kLateUsec) {
        lastData = now;
        lookingAgain = false;
    } else if (now >= lastData + allowed()) {
        if (lookingAgain)
            return {Verdict::stalled, 0, 0};
        lookingAgain = true;
        scheduled = now + kLookAgainUsec;
        return {Verdict::fine, 0, scheduled};
    } else {
        lookingAgain = false;
    }
    scheduled = lastData + allowed();
    return {Verdict::fine, 0, scheduled};
}

}  // namespace quillcast::pulse
