// The watch for a tap that stops delivering while others play, as logic over a clock it is handed
// (microseconds of a monotonic clock) and the audio hardware's reads.
//
// A quiet tap is normal: before a tapped process first plays the device's IO is not even started,
// and nothing is delivered while nothing plays. So quiet alone says nothing; a tap is dead only
// while some other process plays to the output device. Once a second the capture asks tick():
// while the IO block has delivered within the last kQuietUsec, that is all (no property read);
// after that, each tick looks whether another process runs output on the output device, and
// kChecks such looks in a row call the tap dead. A look that finds nobody, or whose read fails,
// starts the count again: a failed read is never a report.
//
// Time in which the helper itself did not run (stopped, or starved of the processor) is not the
// tap's silence: a tick that comes that late judges nothing and counts the quiet from then.
#pragma once

#include "hardware/AudioHardware.h"

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace quillcast {

class DeliveryWatch {
public:
    using Usec = std::uint64_t;

    static constexpr Usec kTickUsec = 1'000'000;
    static constexpr Usec kQuietUsec = 3'000'000;
    static constexpr int kChecks = 3;
    // A tick this much later than asked means the helper was not running in between.
    static constexpr Usec kLateUsec = 500'000;

    // `self` is this process, whose own output does not count.
    DeliveryWatch(AudioHardware& hardware, AudioObjectID outputDevice, pid_t self);

    void start(Usec now);
    // About kTickUsec after the last call; `deliveries` is the IO block's count so far. True when
    // the tap is dead: the run is over.
    bool tick(Usec now, std::uint64_t deliveries);

private:
    // Whether some other process runs output on the output device now; a failed read says no.
    bool othersPlaying();
    // A list of objects, its size read first; empty where either read fails.
    std::vector<AudioObjectID> readList(AudioObjectID object, const AudioObjectPropertyAddress& address);

    AudioHardware& hardware;
    AudioObjectID outputDevice;
    pid_t self;
    std::uint64_t seenDeliveries = 0;
    Usec quietSince = 0;  // the last delivery, or the last reason to count the quiet from later
    Usec due = 0;         // when the next tick should come
    int found = 0;        // looks in a row that found another process playing
};

}  // namespace quillcast
