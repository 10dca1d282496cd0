// The Core Audio objects the pulse back end imitates and their properties, in one table: what a
// read answers, in which scope, whether a listener may watch it, and which happenings on the
// server post its notice. Reads, sizes, the listener test and the notices all go by it.
#pragma once

#include "hardware/AudioTypes.h"

#include <optional>

namespace quillcast::pulse {

// Each object stands for one thing on the server, in a range of ids of its own, so no sink
// collides with the unknown object (0), the system object (1), the tap, the aggregate device, a
// process or a stream:
//   sink     kSinkBase + the sink's index (pulse and PipeWire indices stay far below the next range)
//   process  kProcessBase + a pid: every client of the server that names it as its
//            application.process.id, so a process with several connections is one object, as on
//            the Mac; a client without a pid is no process
//   stream   kStreamBase + the sink's index: the one output stream of that sink
enum class Object { system, tap, aggregate, sink, process, stream };
constexpr AudioObjectID kTapObject = 2;
constexpr AudioObjectID kAggregateObject = 3;
constexpr AudioObjectID kSinkBase = 16;
constexpr AudioObjectID kProcessBase = 0x10000000;
constexpr AudioObjectID kStreamBase = 0x20000000;
// Linux pids stay below 2^22 (PID_MAX_LIMIT).
constexpr AudioObjectID kMaxPID = kStreamBase - kProcessBase - 1;

constexpr std::optional<Object> objectOf(AudioObjectID id) {
    if (id == kAudioObjectSystemObject)
        return Object::system;
    if (id == kTapObject)
        return Object::tap;
    if (id == kAggregateObject)
        return Object::aggregate;
    if (id >= kStreamBase)
        return Object::stream;
    if (id > kProcessBase)
        return Object::process;
    if (id >= kSinkBase && id < kProcessBase)
        return Object::sink;
    return std::nullopt;
}

// The ranges meet without a gap or an overlap.
static_assert(objectOf(kProcessBase - 1) == Object::sink && !objectOf(kProcessBase));
static_assert(objectOf(kProcessBase + kMaxPID) == Object::process && objectOf(kStreamBase) == Object::stream);

// The objects there is one of; kAudioObjectUnknown for the kinds with many.
constexpr AudioObjectID idOf(Object object) {
    switch (object) {
    case Object::system: return kAudioObjectSystemObject;
    case Object::tap: return kTapObject;
    case Object::aggregate: return kAggregateObject;
    case Object::sink:
    case Object::process:
    case Object::stream: break;
    }
    return kAudioObjectUnknown;
}

// What happens on the server, as the back end learns of it.
enum Happening : unsigned {
    kServerChanged = 1u << 0,  // a server event: a new default sink is announced as one
    kServerLost = 1u << 1,     // the connection failed, or the server was taken for hung: every sink goes
    kDefaultStale = 1u << 2,   // the second look named another default than the one recorded
    kSinkChanged = 1u << 3,    // a change event of the tap's sink
    kTapLost = 1u << 4,        // the tap's stream failed or moved, or its sink went
    kOutputChanged = 1u << 5,  // a change event of a sink: posted on that sink's object
    kOutputGone = 1u << 6,     // a sink was removed: posted on that sink's object
};

// What a read of the property answers.
enum class Reading {
    none,           // PA_ERR_NOTSUPPORTED
    defaultOutput,  // @DEFAULT_SINK@ as its object; connects on first use
    deviceUID,      // the sink's name, as a text handle
    tapFormat,      // the tap's sink as it is now: its rate and channels, interleaved float32
    alive,          // 1 while the tap is there and not lost, on a good connection; else 0
    running,        // 1 while the tap records for a started IO block; else 0
    nominalRate,    // the tap's sink's rate now, as Float64; fails as tapFormat does
    outputRate,     // the sink's rate now, as Float64
    outputStreams,  // list: the sink's one output stream
    outputAlive,    // 1 while the server has the sink, 0 once it has gone
    outputRunning,  // 1 while the server reports the sink running (an uncorked input plays on it)
    processList,    // list: every process with a client on the server, ascending
    processOfPID,   // qualifier pid_t: its process object, kAudioObjectUnknown for none
    runningOutput,  // 1 while one of the process's clients has an uncorked sink input
    outputDevices,  // list: the sinks the process's uncorked inputs play on, ascending
};

// The bytes a read of a value answers; 0 for a list, whose size is the server's to say.
constexpr UInt32 sizeOf(Reading reading) {
    switch (reading) {
    case Reading::defaultOutput:
    case Reading::processOfPID: return sizeof(AudioObjectID);
    case Reading::deviceUID: return sizeof(AudioText);
    case Reading::tapFormat: return sizeof(AudioStreamBasicDescription);
    case Reading::nominalRate:
    case Reading::outputRate: return sizeof(Float64);
    case Reading::alive:
    case Reading::running:
    case Reading::outputAlive:
    case Reading::outputRunning:
    case Reading::runningOutput: return sizeof(UInt32);
    case Reading::none:
    case Reading::outputStreams:
    case Reading::processList:
    case Reading::outputDevices: break;
    }
    return 0;
}

// kAudioObjectPropertyScopeGlobal: a property of the whole object, answered in whichever scope
// it is asked. Any other: answered only in that scope. A listener on the wildcard scope may watch
// either; its notices are posted in the property's scope (global for the whole object's), and a
// listener hears them on that scope or the wildcard (PropertyListeners.h).
struct Property {
    Object object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    Reading reading;
    unsigned firedBy;  // Happenings; none: no listener may watch it
    bool needsTap;     // a listener only while a tap exists
};

constexpr AudioObjectPropertyScope kWhole = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

// The process objects post no notices: their properties are polled, as on the Mac.
inline constexpr Property kProperties[] = {
    {Object::system, kAudioHardwarePropertyDefaultOutputDevice, kWhole, Reading::defaultOutput,
     kServerChanged | kServerLost | kDefaultStale, false},
    {Object::system, kAudioHardwarePropertyServiceRestarted, kWhole, Reading::none, kServerLost, false},
    {Object::system, kAudioHardwarePropertyProcessObjectList, kWhole, Reading::processList, 0, false},
    {Object::system, kAudioHardwarePropertyTranslatePIDToProcessObject, kWhole, Reading::processOfPID, 0, false},
    {Object::sink, kAudioDevicePropertyDeviceUID, kWhole, Reading::deviceUID, 0, false},
    {Object::sink, kAudioDevicePropertyNominalSampleRate, kWhole, Reading::outputRate, kOutputChanged | kServerLost,
     false},
    {Object::sink, kAudioDevicePropertyStreams, kOutput, Reading::outputStreams, kOutputChanged | kServerLost, false},
    {Object::sink, kAudioDevicePropertyDeviceIsAlive, kWhole, Reading::outputAlive, kOutputGone | kServerLost, false},
    {Object::sink, kAudioDevicePropertyDeviceIsRunningSomewhere, kWhole, Reading::outputRunning, 0, false},
    {Object::process, kAudioProcessPropertyIsRunningOutput, kWhole, Reading::runningOutput, 0, false},
    {Object::process, kAudioProcessPropertyDevices, kOutput, Reading::outputDevices, 0, false},
    {Object::tap, kTapPropertyFormat, kWhole, Reading::tapFormat, kSinkChanged | kTapLost, true},
    {Object::aggregate, kAudioDevicePropertyNominalSampleRate, kWhole, Reading::nominalRate, kSinkChanged | kTapLost,
     true},
    {Object::aggregate, kAudioDevicePropertyDeviceIsAlive, kWhole, Reading::alive, kTapLost, true},
    {Object::aggregate, kAudioDevicePropertyDeviceIsRunning, kWhole, Reading::running, 0, true},
};

constexpr const Property* propertyOf(AudioObjectID id, const AudioObjectPropertyAddress& address) {
    const std::optional<Object> object = objectOf(id);
    for (const Property& property : kProperties)
        if (object && property.object == *object && property.selector == address.mSelector &&
            (property.scope == kWhole || property.scope == address.mScope ||
             address.mScope == kAudioObjectPropertyScopeWildcard))
            return &property;
    return nullptr;
}

}  // namespace quillcast::pulse
