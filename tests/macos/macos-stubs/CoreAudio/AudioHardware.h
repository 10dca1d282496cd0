// Stand-in for <CoreAudio/AudioHardware.h> and what it brings in on macOS (the base hardware
// declarations and the CoreAudioTypes values): object and property types, the stream
// description and buffer list, the block types, the hardware calls, the selectors, scopes,
// errors and format values the capture code names, the tap properties, the properties of the
// audio service's process objects (from the 14.2 SDK on, without an availability annotation),
// and the aggregate-device description keys (C string macros, so `@kAudioAggregateDeviceUIDKey`
// is an NSString literal). Values are the documented four-character codes, written in hex.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

// Declares the C interface through which capture code queries the audio service and receives its
// sound. An object ID together with a property address names a value, which is read, written or
// watched through the property calls. For capture, a description dictionary built from the key
// macros yields an aggregate device; an IO block registered on that device yields a proc ID, and
// starting the pair makes the block run with buffer lists and time stamps. Teardown goes the other
// way: stop, destroy the proc ID, then destroy the device.
typedef UInt32 AudioObjectID;
// Device and stream IDs are plain aliases of the object ID, so the compiler says nothing when one
// is passed for the other.
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// In linear PCM a packet is one frame, so the two byte counts agree. Byte counts cover one buffer:
// 32-bit stereo has 8 bytes per frame interleaved, but 4 when non-interleaved, where each channel
// has its own buffer.
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

// The channel count is for this buffer alone, with its channels interleaved. Frames follow from
// the size: 4096 bytes of 2-channel 32-bit samples are 4096 / (2 * 4) = 512 frames.
typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

// Variable length: mNumberBuffers records follow.
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    // The bound of 1 is nominal, so sizeof covers a single record. On a 64-bit target the records
    // start at offset 8 and take 16 bytes each: two buffers need 8 + 2 * 16 = 40 bytes, while
    // sizeof gives 24.
    AudioBuffer mBuffers[1];
} AudioBufferList;

// Takes 24 bytes inside AudioTimeStamp, which puts that structure's flags at offset 56; changing a
// field here would move them.
typedef struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

typedef struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    // Tells which of the fields above hold a value; a time whose bit is clear must not be used.
    UInt32 mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

// Test these with a bitwise and, not for equality: both set give 3, and further bits may be set
// beside them.
enum : UInt32 {
    kAudioTimeStampSampleTimeValid = 1U << 0,
    kAudioTimeStampHostTimeValid = 1U << 1,
};

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
// Has a function pointer's type, but for a registered block it is a token to hand back to the
// start, stop and destroy calls, not something to call.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

// Recent SDKs mark the IO block as real-time code (clang's function effects); compilers that
// predate the attribute get the plain type, as they do from those SDKs.
#if defined(__has_attribute) && __has_attribute(nonblocking)
#define QC_IO_BLOCK_NONBLOCKING __attribute__((nonblocking))
#else
#define QC_IO_BLOCK_NONBLOCKING
#endif

// Runs under the audio deadline, so its body must not lock, allocate or wait. The buffers belong
// to the caller and are valid only during the call; samples needed later must be copied out.
typedef void (^AudioDeviceIOBlock)(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                   const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                   const AudioTimeStamp* inOutputTime) QC_IO_BLOCK_NONBLOCKING;
// Receives the addresses that changed, not their new values, so the listener has to read the
// property again.
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);

enum : AudioObjectID {
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1,
};

// The first character is the most significant byte, whatever the machine's byte order: 'g' 0x67,
// 'l' 0x6c, 'o' 0x6f, 'b' 0x62 make 0x676c6f62.
enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = 0x676c6f62,    // 'glob'
    kAudioObjectPropertyScopeInput = 0x696e7074,     // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6f757470,    // 'outp'
    kAudioObjectPropertyScopeWildcard = 0x2a2a2a2a,  // '****'
};

enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };

enum : AudioClassID { kAudioProcessClassID = 0x636c6e74 };  // 'clnt'

enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyDefaultOutputDevice = 0x644f7574,          // 'dOut'
    kAudioHardwarePropertyRunLoop = 0x726e6c70,                      // 'rnlp'
    kAudioHardwarePropertyServiceRestarted = 0x73727374,             // 'srst'
    // The process ID goes in as the qualifier, and the object ID comes back as the data.
    kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270,  // 'id2p'
    kAudioHardwarePropertyProcessObjectList = 0x70727323,            // 'prs#'
    kAudioDevicePropertyDeviceUID = 0x75696420,                      // 'uid '
    kAudioDevicePropertyDeviceIsAlive = 0x6c69766e,                  // 'livn'
    kAudioDevicePropertyNominalSampleRate = 0x6e737274,              // 'nsrt'
    kAudioDevicePropertyStreams = 0x73746d23,                        // 'stm#'
    kAudioDevicePropertyDeviceIsRunningSomewhere = 0x676f6e65,       // 'gone'
    kAudioDevicePropertyDeviceIsRunning = 0x676f696e,                // 'goin'
    kAudioDeviceProcessorOverload = 0x6f766572,                      // 'over'
    kAudioStreamPropertyVirtualFormat = 0x73666d74,                  // 'sfmt'
    kAudioProcessPropertyPID = 0x70706964,                           // 'ppid'
    kAudioProcessPropertyDevices = 0x70647623,                       // 'pdv#'
    kAudioProcessPropertyIsRunningOutput = 0x7069726f,               // 'piro'
    kAudioTapPropertyUID = 0x74756964,                               // 'tuid'
    kAudioTapPropertyDescription = 0x74647363,                       // 'tdsc'
    kAudioTapPropertyFormat = 0x74666d74,                            // 'tfmt'
};

// Each error here is a positive number, its first character being below 0x80, so a failure test
// must compare with zero for inequality; testing for a negative status would miss them all.
enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 0x73746f70,            // 'stop'
    kAudioHardwareUnspecifiedError = 0x77686174,           // 'what'
    kAudioHardwareUnknownPropertyError = 0x77686f3f,       // 'who?'
    kAudioHardwareBadPropertySizeError = 0x2173697a,       // '!siz'
    kAudioHardwareIllegalOperationError = 0x6e6f7065,      // 'nope'
    kAudioHardwareBadObjectError = 0x216f626a,             // '!obj'
    kAudioHardwareBadDeviceError = 0x21646576,             // '!dev'
    kAudioHardwareUnsupportedOperationError = 0x756e6f70,  // 'unop'
    kAudioHardwareNotReadyError = 0x6e726479,              // 'nrdy'
    kAudioDevicePermissionsError = 0x21686f67,             // '!hog'
};

enum : AudioFormatID { kAudioFormatLinearPCM = 0x6c70636d };  // 'lpcm'

enum : AudioFormatFlags {
    kAudioFormatFlagIsFloat = (1U << 0),
    kAudioFormatFlagIsBigEndian = (1U << 1),
    kAudioFormatFlagIsSignedInteger = (1U << 2),
    kAudioFormatFlagIsPacked = (1U << 3),
    kAudioFormatFlagIsNonInterleaved = (1U << 5),
    // Comes to 1 + 8 = 9; a non-interleaved stream of the same samples adds 32 and reads 41, so
    // comparing whole flag words tells the two layouts apart.
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,  // x86-64 and arm64
};

#define kAudioAggregateDeviceNameKey "name"
// The same text "uid" serves the device, its sub-devices and its taps; the keys do not clash
// because each belongs to a dictionary of its own, the latter two nested in the list entries.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceClockDeviceKey "clock"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"
#define kAudioSubTapDriftCompensationQualityKey "drift quality"

#ifdef __cplusplus
extern "C" {
#endif

// The size is in bytes: a list of 5 object IDs reports 20.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
// ioDataSize carries the room in outData on entry and the bytes written on return. A list can
// shrink after its size was asked for, so count its elements from the returned size.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
// With a null queue the block is called directly on the device's IO thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
// Address, queue and block must be the ones given when adding. Writing the same block literal
// again makes a different block, so the added one has to be kept for this call.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);

#ifdef __cplusplus
}
#endif
