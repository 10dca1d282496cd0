// The watch for a tap that never delivers, or stops, while others play, as logic over a clock it
// is handed (microseconds of the host clock) and the audio hardware's reads.
//
// A quiet tap is normal: before a tapped process first plays the device's IO is not even started,
// and nothing is delivered while nothing plays. So quiet alone says nothing; a tap is dead only
// while some other process plays to the output device, and only after that has gone on for one
// unbroken stretch within the current quiet. Once a second the capture asks tick(): while the IO
// block has delivered within the last kQuietUsec, that is all (no property read); after that, each
// tick looks, and the stretch of looks in a row that found others playing decides:
//   - before the run's first delivery, kBeforeFirstUsec of it, and each look must also find the
//     aggregate device running ('goin' reads 1): a process that keeps a silent output stream runs
//     ('piro' is 1 for it), and a permission prompt that holds the IO looks the same, but neither
//     starts a device that waits for a tapped process's first audio. Where 'goin' cannot be read,
//     a run that has never delivered is never reported: a missed report of a rare fault is better
//     than a restart loop on a healthy Mac;
//   - after deliveries have flowed, kAfterDeliveriesUsec of it; 'goin' reading 0 still vetoes.
// A look that finds nobody, 'goin' at 0, or a read that fails starts the stretch again: a failed
// read is never a report.
//
// Time in which the helper itself did not run (stopped, or starved of the processor) is not the
// tap's silence: a tick that comes that late judges nothing and counts the quiet from then.
#pragma once

#include "hardware/AudioHardware.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillcast {

class DeliveryWatch {
public:
    using Usec = std::uint64_t;

    static constexpr Usec kTickUsec = 1'000'000;
    // No look while the IO block delivered this recently: the gaps of a healthy run are far shorter.
    static constexpr Usec kQuietUsec = 3'000'000;
    // Others playing to the device this long, before the first delivery, end the run: at least
    // four times what a Bluetooth headset takes to wake and start (a few seconds), and the report
    // comes about 21 s after others start, within the 30 s the parent's restart budget allows.
    static constexpr Usec kBeforeFirstUsec = 20'000'000;
    // The same after deliveries flowed: a player that opens its stream a second or two before its
    // first audio is not yet a dead tap; the report comes about 10 s after the last delivery (1 s
    // for the tick to see it, kQuietUsec, then this), within 15 s.
    static constexpr Usec kAfterDeliveriesUsec = 6'000'000;
    // A tick this much later than asked means the helper was not running in between.
    static constexpr Usec kLateUsec = 500'000;

    // `self` is this process, whose own output does not count; `aggregateDevice` the device the
    // IO block runs on, whose 'goin' says whether it is doing IO.
    DeliveryWatch(AudioHardware& hardware, AudioObjectID outputDevice, AudioObjectID aggregateDevice, pid_t self);

    void start(Usec now);
    // About kTickUsec after the last call; `deliveries` is the IO block's count so far. True when
    // the tap is dead: the run is over.
    bool tick(Usec now, std::uint64_t deliveries);
    // Whether the last tick came so late that the helper cannot have been running in between.
    bool lastTickLate() const { return late; }

private:
    // 1 or 0 as the aggregate device's 'goin' reads; nullopt where the read fails.
    std::optional<UInt32> aggregateRunning();
    // Whether some other process runs output on the output device now; a failed read says no.
    bool othersPlaying();
    // A list of objects, its size read first; empty where either read fails.
    std::vector<AudioObjectID> readList(AudioObjectID object, const AudioObjectPropertyAddress& address);

    AudioHardware& hardware;
    AudioObjectID outputDevice;
    AudioObjectID aggregateDevice;
    pid_t self;
    std::uint64_t seenDeliveries = 0;
    bool delivered = false;            // the run has had its first delivery
    Usec quietSince = 0;               // the last delivery, or the last reason to count the quiet from later
    Usec due = 0;                      // when the next tick should come
    std::optional<Usec> playingSince;  // the first look of the stretch that found others playing
    bool late = false;
};

}  // namespace quillcast
