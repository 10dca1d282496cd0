/*
 * Decides once a tick whether silence from the IO block is a fault, going from the cheapest
 * evidence to the dearest: the delivery count, then the length of the quiet, then the aggregate
 * device's state, and last the list of processes playing to the output device. Two marks carry the
 * state between ticks, the start of the quiet and the start of the unbroken run of looks that
 * found others playing. start has to come before the first tick, since it sets the time that tick
 * is measured against.
 */
#include "DeliveryWatch.h"

#include <algorithm>

namespace quillcast {

DeliveryWatch::DeliveryWatch(AudioHardware& hardware, AudioObjectID outputDevice, AudioObjectID aggregateDevice,
                             pid_t self)
    : hardware(hardware), outputDevice(outputDevice), aggregateDevice(aggregateDevice), self(self) {}

void DeliveryWatch::start(Usec now) {
    quietSince = now;
    due = now + kTickUsec;
    playingSince.reset();
}

bool DeliveryWatch::tick(Usec now, std::uint64_t deliveries) {
    // Measured against the due time set by the call before, so it must be read before due moves
    // on. A tick 1.5 s after the last is still on time; one later than that is late.
    late = now > due + kLateUsec;
    due = now + kTickUsec;
    // A late tick takes over the delivery count too, so deliveries made during a hold-up are not
    // counted as new at the next tick.
    if (deliveries != seenDeliveries || late) {
        delivered = delivered || deliveries != 0;
        seenDeliveries = deliveries;
        quietSince = now;
        playingSince.reset();
        return false;
    }
    if (now - quietSince < kQuietUsec)
        return false;
    const std::optional<UInt32> running = aggregateRunning();
    // Before the first delivery only a device that runs is evidence; after it, only 0 vetoes.
    const bool deviceAllows = delivered ? running != 0u : running == 1u;
    if (!deviceAllows || !othersPlaying()) {
        playingSince.reset();
        return false;
    }
    // The first look counts as zero seconds. With deliveries last seen at 10 s and a tick each
    // second, looks start at 13 s, and if each finds others playing the tick at 19 s returns true.
    if (!playingSince)
        playingSince = now;
    return now - *playingSince >= (delivered ? kAfterDeliveriesUsec : kBeforeFirstUsec);
}

std::optional<UInt32> DeliveryWatch::aggregateRunning() {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 running = 0;
    UInt32 size = sizeof running;
    if (hardware.getPropertyData(aggregateDevice, &address, 0, nullptr, &size, &running) != noErr)
        return std::nullopt;
    // Any nonzero value becomes 1, because tick compares with exactly 1 before the first delivery.
    return running != 0 ? 1u : 0u;
}

bool DeliveryWatch::othersPlaying() {
    const AudioObjectPropertyAddress runningAddress{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 running = 0;
    UInt32 size = sizeof running;
    // Nobody runs IO on the device: no process list to read.
    if (hardware.getPropertyData(outputDevice, &runningAddress, 0, nullptr, &size, &running) != noErr || running != 1)
        return false;

    const AudioObjectPropertyAddress listAddress{kAudioHardwarePropertyProcessObjectList,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const std::vector<AudioObjectID> processes = readList(kAudioObjectSystemObject, listAddress);
    if (processes.empty())
        return false;

    const AudioObjectPropertyAddress translateAddress{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                                      kAudioObjectPropertyScopeGlobal,
                                                      kAudioObjectPropertyElementMain};
    // Without its own process object the helper could take its own output for another's, so a
    // failed translation ends the look with no.
    AudioObjectID own = kAudioObjectUnknown;
    size = sizeof own;
    if (hardware.getPropertyData(kAudioObjectSystemObject, &translateAddress, sizeof self, &self, &size, &own) !=
        noErr)
        return false;

    const AudioObjectPropertyAddress outputAddress{kAudioProcessPropertyIsRunningOutput,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress devicesAddress{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput,
                                                    kAudioObjectPropertyElementMain};
    for (const AudioObjectID process : processes) {
        if (process == own)
            continue;
        // A process that cannot be read (it may have just gone) is not playing.
        UInt32 runningOutput = 0;
        size = sizeof runningOutput;
        if (hardware.getPropertyData(process, &outputAddress, 0, nullptr, &size, &runningOutput) != noErr ||
            runningOutput != 1)
            continue;
        // Running output is not enough: the process may play to some other device, so its
        // output-scope devices must include the watched one.
        const std::vector<AudioObjectID> devices = readList(process, devicesAddress);
        if (std::find(devices.begin(), devices.end(), outputDevice) != devices.end())
            return true;
    }
    return false;
}

std::vector<AudioObjectID> DeliveryWatch::readList(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::vector<AudioObjectID> list;
    (void)readObjectList(hardware, object, address, list);
    return list;
}

}  // namespace quillcast
