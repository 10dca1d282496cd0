// The Core Audio objects the pulse back end imitates and their properties, in one table: what a
// read answers, whether a listener may watch it, and which happenings on the server post its
// notice. Reads, the listener test and the notices all go by it.
#pragma once

#include "hardware/AudioTypes.h"

#include <optional>

namespace quillcast::pulse {

// Sinks are numbered from kSinkBase, so no sink collides with the unknown object (0), the system
// object (1), the tap or the aggregate device.
enum class Object { system, tap, aggregate, sink };
constexpr AudioObjectID kTapObject = 2;
constexpr AudioObjectID kAggregateObject = 3;
constexpr AudioObjectID kSinkBase = 16;

constexpr std::optional<Object> objectOf(AudioObjectID id) {
    if (id == kAudioObjectSystemObject)
        return Object::system;
    if (id == kTapObject)
        return Object::tap;
    if (id == kAggregateObject)
        return Object::aggregate;
    if (id >= kSinkBase)
        return Object::sink;
    return std::nullopt;
}

constexpr AudioObjectID idOf(Object object) {
    switch (object) {
    case Object::system: return kAudioObjectSystemObject;
    case Object::tap: return kTapObject;
    case Object::aggregate: return kAggregateObject;
    case Object::sink: break;
    }
    return kAudioObjectUnknown;
}

// What happens on the server, as the back end learns of it.
enum Happening : unsigned {
    kServerChanged = 1u << 0,  // a server event: a new default sink is announced as one
    kServerLost = 1u << 1,     // the connection failed, or the server was taken for hung
    kDefaultStale = 1u << 2,   // the second look named another default than the one recorded
    kSinkChanged = 1u << 3,    // a change event of the tap's sink
    kTapLost = 1u << 4,        // the tap's stream failed or moved, or its sink went
};

// What a read of the property answers.
enum class Reading {
    none,           // PA_ERR_NOTSUPPORTED
    defaultOutput,  // @DEFAULT_SINK@ as kSinkBase + its index; connects on first use
    deviceUID,      // the sink's name, as a text handle
    tapFormat,      // the tap's sink as it is now: its rate and channels, interleaved float32
    alive,          // 1 while the tap is there and not lost, on a good connection; else 0
    nominalRate,    // the tap's sink's rate now, as Float64; fails as tapFormat does
};

struct Property {
    Object object;
    AudioObjectPropertySelector selector;
    Reading reading;
    unsigned firedBy;  // Happenings; none: no listener may watch it
    bool needsTap;     // a listener only while a tap exists
};

inline constexpr Property kProperties[] = {
    {Object::system, kAudioHardwarePropertyDefaultOutputDevice, Reading::defaultOutput,
     kServerChanged | kServerLost | kDefaultStale, false},
    {Object::system, kAudioHardwarePropertyServiceRestarted, Reading::none, kServerLost, false},
    {Object::sink, kAudioDevicePropertyDeviceUID, Reading::deviceUID, 0, false},
    {Object::tap, kTapPropertyFormat, Reading::tapFormat, kSinkChanged | kTapLost, true},
    {Object::aggregate, kAudioDevicePropertyNominalSampleRate, Reading::nominalRate, kSinkChanged | kTapLost, true},
    {Object::aggregate, kAudioDevicePropertyDeviceIsAlive, Reading::alive, kTapLost, true},
};

constexpr const Property* propertyOf(AudioObjectID id, AudioObjectPropertySelector selector) {
    const std::optional<Object> object = objectOf(id);
    for (const Property& property : kProperties)
        if (object && property.object == *object && property.selector == selector)
            return &property;
    return nullptr;
}

}  // namespace quillcast::pulse
