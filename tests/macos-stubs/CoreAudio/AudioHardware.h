// Stand-in for <CoreAudio/AudioHardware.h> and what it brings in: object and property types,
// the stream description and buffer list, the block types, the hardware calls, the two constants
// the back end names and the aggregate-device description keys (string literals, as the header
// defines them).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

// Declares types, constants and C prototypes only, enough for code written against Core Audio to
// be type-checked. Objects are plain integer IDs, and their properties are read, written and
// watched through an address passed by pointer. For capture, a dictionary built from the keys
// below yields an aggregate device ID; registering an IO block on that device yields a proc ID,
// which start, stop and destroy take along with the device. Teardown runs in reverse: stop,
// destroy the proc ID, destroy the device.
typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioDeviceID;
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

// For packed interleaved PCM a packet is one frame, so both byte counts are sample size times
// channels: stereo 32-bit float gives 4 * 2 = 8.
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

// The size is in bytes over all interleaved channels: 512 stereo float frames are 512 * 2 * 4 =
// 4096. The struct only points at the samples.
typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

// The array is a variable-length tail: one interleaved buffer fits as declared, but a list of more
// needs storage beyond sizeof.
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

// Only ever handled by pointer here.
typedef struct AudioTimeStamp AudioTimeStamp;

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
// Shares the function pointer's type, but an ID obtained for a block is a handle to pass back, not
// a function to call.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

typedef void (^AudioDeviceIOBlock)(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                   const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                   const AudioTimeStamp* inOutputTime);
// Receives the addresses that changed, not their values, so a listener has to read the property
// again.
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);

enum : AudioObjectPropertySelector { kAudioTapPropertyFormat = 0x74666d74 };  // 'tfmt'

// Positive as a signed 32-bit status; printed in decimal it is 2003329396.
enum : OSStatus { kAudioHardwareUnspecifiedError = 0x77686174 };  // 'what'

#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
// Same string as the device's UID key; it belongs in the dictionaries inside the tap list, so the
// two don't collide.
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

#ifdef __cplusplus
extern "C" {
#endif

// ioDataSize goes in as the capacity of outData and comes back as the bytes written; a stream
// description takes 8 + 8 * 4 = 40.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
// Removal matches on the address, queue and block given when adding, so the caller must keep that
// block.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);

#ifdef __cplusplus
}
#endif
