// What a jump of the input time stands for, from a table of the signs the helper can have: the
// back end's mark, an overload notice, the helper's own hold-up while deliveries flowed (seen by a
// late tick, or by a tick overdue now), and none of them.
#include "LostAudio.h"

#include <gtest/gtest.h>

using namespace quillcast;

namespace {

constexpr HostUsec kSecond = 1'000'000;

struct Case {
    const char* name;
    JumpEvidence evidence;
    bool lost;
};

// The jump's delivery comes at 100 s; the one before it at `previous`.
JumpEvidence at(HostUsec previous, HostUsec lastBeat) {
    JumpEvidence evidence;
    evidence.now = 100 * kSecond;
    evidence.previous = previous;
    evidence.lastBeat = lastBeat;
    return evidence;
}

JumpEvidence with(JumpEvidence evidence, void (*change)(JumpEvidence&)) {
    change(evidence);
    return evidence;
}

const Case kCases[] = {
    // A paused device, sleep: the timer ran all along (its last tick half a second ago).
    {"no sign", at(40 * kSecond, 99'500'000), false},
    {"the back end's mark", with(at(40 * kSecond, 99'500'000), [](JumpEvidence& e) { e.flags = kDeliveryLostSpan; }),
     true},
    {"the back end's other mark only",
     with(at(40 * kSecond, 99'500'000), [](JumpEvidence& e) { e.flags = kDeliveryBacklog; }), false},
    {"an overload notice", with(at(40 * kSecond, 99'500'000), [](JumpEvidence& e) { e.overloaded = true; }), true},
    // Stopped at about 90 s while deliveries came; the late tick after it has already run.
    {"a late tick after deliveries flowed",
     with(at(89'990'000, 99'900'000),
          [](JumpEvidence& e) {
              e.holdUpSeen = true;
              e.holdUpFrom = 89'600'000;
          }),
     true},
    // The device paused at 40 s; the helper was stopped later, while nothing came.
    {"a late tick long after the last delivery",
     with(at(40 * kSecond, 99'900'000),
          [](JumpEvidence& e) {
              e.holdUpSeen = true;
              e.holdUpFrom = 89'600'000;
          }),
     false},
    // The IO block runs first after the hold-up: the timer's last tick is 10 s old.
    {"the timer overdue, deliveries flowed into it", at(89'990'000, 89'600'000), true},
    {"the timer overdue, nothing came before it", at(40 * kSecond, 89'600'000), false},
    {"the timer not yet started", at(89'990'000, 0), false},
    {"the timer only just due", at(99'990'000, 98'600'000), false},
};

TEST(LostAudio, AJumpIsLostOnlyOnASignThatAudioWasDue) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(jumpIsLost(row.evidence), row.lost);
    }
}

// A tick that comes more than half a second after it was due records a hold-up that began after
// the tick before it.
TEST(LostAudio, ALateTickRecordsTheHoldUp) {
    LossSigns signs;
    signs.beat(1 * kSecond);
    signs.beat(2 * kSecond + 400'000);
    EXPECT_EQ(signs.seen().holdUps, 0u);
    signs.beat(13 * kSecond);
    EXPECT_EQ(signs.seen().holdUps, 1u);
    EXPECT_EQ(signs.lastHoldUpFrom(), 2 * kSecond + 400'000);
    EXPECT_EQ(signs.lastBeat(), 13 * kSecond);
    signs.overloaded();
    EXPECT_EQ(signs.seen().overloads, 1u);
}

}  // namespace
