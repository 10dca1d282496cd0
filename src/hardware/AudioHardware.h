// The audio-hardware operations capture needs, one per Core Audio call, with the same arguments
// and the raw status (noErr = 0 on success). The macOS back end passes each straight through;
// the others imitate Core Audio.
//
// Delivery contract every back end keeps: the IO block runs synchronously on the queue given to
// createIOProcIDWithBlock, never on two threads at once; listener blocks run asynchronously on
// the queue they were added with. Both blocks are copied on registration and released on the
// matching destroy or remove.
#pragma once

#include "AudioTypes.h"

#include <dispatch/dispatch.h>

#include <string>
#include <vector>

namespace quillcast {

// What a CATapDescription carries. A back end sets the properties in declaration order.
struct TapDescription {
    std::string uuid;  // 36-character upper-case text form
    std::string name;
    std::vector<AudioObjectID> processes;  // process objects to leave out when exclusive
    bool exclusive = false;
    bool isPrivate = false;
    bool mixdown = false;
    bool mono = false;
    long muteBehavior = 0;  // CATapMuteBehavior; 0 = unmuted
    std::string deviceUID;
    long stream = 0;
};

struct SubTapDescription {
    std::string uid;
    bool driftCompensation = false;
};

// The aggregate-device description dictionary, key by key.
struct AggregateDescription {
    std::string name;                     // "name"
    std::string uid;                      // "uid"
    bool isPrivate = false;               // "private"
    bool isStacked = false;               // "stacked"
    std::vector<std::string> subDevices;  // "subdevices"
    bool tapAutoStart = false;            // "tapautostart"
    std::vector<SubTapDescription> taps;  // "taps"
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // AudioObjectGetPropertyData. A device UID comes back as an AudioText the caller owns.
    [[nodiscard]] virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                   UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize,
                                                   void* outData) = 0;
    // AudioObjectGetPropertyDataSize: the size in bytes a read of a variable-length property (a
    // list of objects) needs now.
    [[nodiscard]] virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                       UInt32 qualifierSize, const void* qualifier,
                                                       UInt32* outDataSize) = 0;
    // AudioObjectSetPropertyData.
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                     const void* data) = 0;
    // Text of an AudioText as UTF-8, and its release (CFStringGetCString and CFRelease on macOS).
    virtual std::string textToUTF8(AudioText text) = 0;
    virtual void releaseText(AudioText text) = 0;

    [[nodiscard]] virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;

    [[nodiscard]] virtual OSStatus createAggregateDevice(const AggregateDescription& description,
                                                         AudioObjectID* outDeviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

    [[nodiscard]] virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                                           dispatch_queue_t queue, AudioDeviceIOBlock block) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) = 0;
    [[nodiscard]] virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) = 0;

    // Removal matches on the very block object that was added (same pointer), with the same
    // object, address and queue; an equal but different block matches nothing.
    [[nodiscard]] virtual OSStatus addPropertyListenerBlock(AudioObjectID object,
                                                            const AudioObjectPropertyAddress* address,
                                                            dispatch_queue_t queue,
                                                            AudioObjectPropertyListenerBlock listener) = 0;
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                 dispatch_queue_t queue,
                                                 AudioObjectPropertyListenerBlock listener) = 0;
};

// A list of objects (AudioObjectID, AudioStreamID): its size read first, then the list, cut to what
// the read gave back. On a failed read the list is empty and the call's status comes back.
inline OSStatus readObjectList(AudioHardware& hardware, AudioObjectID object,
                               const AudioObjectPropertyAddress& address, std::vector<AudioObjectID>& list) {
    list.clear();
    UInt32 size = 0;
    OSStatus status = hardware.getPropertyDataSize(object, &address, 0, nullptr, &size);
    if (status != noErr || size < sizeof(AudioObjectID))
        return status;
    list.resize(size / sizeof(AudioObjectID));
    size = static_cast<UInt32>(list.size() * sizeof(AudioObjectID));
    status = hardware.getPropertyData(object, &address, 0, nullptr, &size, list.data());
    list.resize(status == noErr ? size / sizeof(AudioObjectID) : 0);
    return status;
}

// The back end this build links: Core Audio on macOS, the sound server on Linux, the fake in
// the test build.
AudioHardware& systemAudioHardware();

}  // namespace quillcast
