// Core Audio value types the capture core needs. On macOS they are the system's own; elsewhere
// the project declares them with the same layout, so the core reads one vocabulary everywhere.
#pragma once

#include <cstdint>

namespace quillcast {
// Four-character codes pack their first character into the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
}  // namespace quillcast

#if defined(__APPLE__)

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/HostTime.h>
#include <CoreFoundation/CoreFoundation.h>

namespace quillcast {
using AudioText = CFStringRef;
}

#else

#include <time.h>

using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using Float64 = double;
using OSStatus = SInt32;
using AudioObjectID = UInt32;
using AudioStreamID = AudioObjectID;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// Variable length: mNumberBuffers records follow, as in Core Audio.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

using SInt16 = std::int16_t;
using UInt64 = std::uint64_t;

struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};

// Capture reads the sample time (where a delivery starts on the device's time line) and the host
// time (when it came).
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};
enum : UInt32 { kAudioTimeStampSampleTimeValid = 1u << 0, kAudioTimeStampHostTimeValid = 1u << 1 };

// Host time on the back ends of our own set is the monotonic clock's nanoseconds (CLOCK_MONOTONIC,
// which stands still in a system suspend, as the Mac's host time does in sleep).
inline UInt64 AudioGetCurrentHostTime(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * 1'000'000'000u + UInt64(now.tv_nsec);
}
inline UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime) { return inHostTime; }
inline UInt64 AudioConvertNanosToHostTime(UInt64 inNanos) { return inNanos; }

// An IO proc handle; opaque to everybody but the back end that issued it.
using AudioDeviceIOProcID = struct OpaqueAudioDeviceIOProc*;

typedef void (^AudioDeviceIOBlock)(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                   const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                   const AudioTimeStamp* inOutputTime);
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);

enum : OSStatus { noErr = 0 };
enum : AudioObjectID { kAudioObjectUnknown = 0, kAudioObjectSystemObject = 1 };
// The run loop the audio server notifies through; set to null, it uses a thread of its own.
using CFRunLoopRef = struct OpaqueRunLoop*;

enum : UInt32 {
    kAudioHardwarePropertyDefaultOutputDevice = quillcast::fourCharCode("dOut"),
    kAudioHardwarePropertyRunLoop = quillcast::fourCharCode("rnlp"),
    kAudioHardwarePropertyServiceRestarted = quillcast::fourCharCode("srst"),
    kAudioHardwarePropertyProcessObjectList = quillcast::fourCharCode("prs#"),
    kAudioHardwarePropertyTranslatePIDToProcessObject = quillcast::fourCharCode("id2p"),
    kAudioDevicePropertyDeviceIsAlive = quillcast::fourCharCode("livn"),
    kAudioDevicePropertyNominalSampleRate = quillcast::fourCharCode("nsrt"),
    kAudioDevicePropertyStreams = quillcast::fourCharCode("stm#"),
    kAudioDevicePropertyDeviceIsRunningSomewhere = quillcast::fourCharCode("gone"),
    kAudioDevicePropertyDeviceIsRunning = quillcast::fourCharCode("goin"),
    kAudioDeviceProcessorOverload = quillcast::fourCharCode("over"),
    kAudioProcessPropertyDevices = quillcast::fourCharCode("pdv#"),
    kAudioProcessPropertyIsRunningOutput = quillcast::fourCharCode("piro"),
    kAudioDevicePropertyDeviceUID = quillcast::fourCharCode("uid "),
    kAudioObjectPropertyScopeGlobal = quillcast::fourCharCode("glob"),
    kAudioObjectPropertyScopeOutput = quillcast::fourCharCode("outp"),
    kAudioObjectPropertyScopeInput = quillcast::fourCharCode("inpt"),
    kAudioObjectPropertyScopeWildcard = quillcast::fourCharCode("****"),
    kAudioObjectPropertyElementMain = 0,
    kAudioFormatLinearPCM = quillcast::fourCharCode("lpcm"),
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};
enum : OSStatus {
    kAudioHardwareUnspecifiedError = OSStatus(quillcast::fourCharCode("what")),
    kAudioHardwareUnknownPropertyError = OSStatus(quillcast::fourCharCode("who?")),
    kAudioHardwareBadPropertySizeError = OSStatus(quillcast::fourCharCode("!siz")),
    kAudioHardwareBadObjectError = OSStatus(quillcast::fourCharCode("!obj")),
    kAudioHardwareIllegalOperationError = OSStatus(quillcast::fourCharCode("nope")),
};

namespace quillcast {
// The device UID a property read hands over; the reader owns it and gives it back through
// AudioHardware::releaseText.
using AudioText = const struct OpaqueAudioText*;
}

static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioBuffer) == 16);
static_assert(sizeof(AudioBufferList) == 24);
static_assert(sizeof(SMPTETime) == 24);
static_assert(sizeof(AudioTimeStamp) == 64);

#endif

namespace quillcast {
// kAudioTapPropertyFormat; spelled out so the core needs no tapping header, whose C++ use is untried.
inline constexpr AudioObjectPropertySelector kTapPropertyFormat = fourCharCode("tfmt");

// Marks the back ends of our own set on a delivery's time stamp, in flag bits Core Audio never
// sets (on macOS both always read 0).
// The jump of this delivery's sample time is audio the back end knows was due and lost (the server
// dropped it, or it was taken out of the time line).
inline constexpr UInt32 kDeliveryLostSpan = 1u << 30;
// Audio kept while the helper was held up, or a late stream catching up, handed out faster than
// real time: its arrival says nothing of the device's speed.
inline constexpr UInt32 kDeliveryBacklog = 1u << 31;
}  // namespace quillcast
