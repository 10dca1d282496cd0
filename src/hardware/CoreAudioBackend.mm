// The macOS back end: each operation is the Core Audio call of the same name with the same
// arguments. The only work done here is translation: the two descriptions become the
// CATapDescription and the CFDictionary Core Audio takes, and a device UID becomes UTF-8.
// Compiled with ARC; the blocks and queues the core hands over pass straight through, so
// listener removal sees the very block object that was added (Core Audio matches on it; that a
// re-created block fails to match is unconfirmed, which is why the core keeps the original).
#include "AudioHardware.h"

#import <CoreAudio/CoreAudio.h>
// The umbrella leaves the tapping headers out.
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <string>
#include <vector>

// The core spells the tap-format selector out rather than include the tapping headers.
static_assert(quillcast::kTapPropertyFormat == kAudioTapPropertyFormat);
static_assert(sizeof(AudioStreamBasicDescription) == 40);

namespace quillcast {
namespace {

// nil when the bytes are not UTF-8; a collection literal then throws, and the call fails.
NSString* text(const std::string& utf8) {
    return [[NSString alloc] initWithBytes:utf8.data() length:utf8.size() encoding:NSUTF8StringEncoding];
}

NSNumber* boolean(bool value) { return value ? @YES : @NO; }

class CoreAudioBackend final : public AudioHardware {
public:
    // Reads pass through untouched, the qualifier included: 'id2p' takes the pid_t whose process
    // object it gives. A list ('stm#', 'prs#', 'pdv#') is sized first; one that grew since comes
    // back cut to the buffer, ioDataSize saying how much was written (unconfirmed: it may instead
    // fail with kAudioHardwareBadPropertySizeError). 'pdv#' read with the output scope means the
    // devices a process plays to: from 14.5 the scope picks input or output, while 14.2 lists
    // output devices only, so the same read means the same there, unless 14.2 refuses a scope
    // other than global (unconfirmed), in which case the read fails rather than misleads.
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioDataSize, void* outData) override {
        return AudioObjectGetPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData);
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32* outDataSize) override {
        return AudioObjectGetPropertyDataSize(object, address, qualifierSize, qualifier, outDataSize);
    }

    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data) override {
        return AudioObjectSetPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    }

    std::string textToUTF8(AudioText uid) override {
        // Objective-C exceptions are C++ exceptions on this runtime: catch (...) keeps either
        // kind from crossing into the core.
        try {
            @autoreleasepool {
                const char* utf8 = [(__bridge NSString*)uid UTF8String];
                return utf8 ? std::string(utf8) : std::string();
            }
        } catch (...) {
            return std::string();
        }
    }

    void releaseText(AudioText uid) override {
        if (uid)
            CFRelease(uid);
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) override {
        try {
            @autoreleasepool {
                NSMutableArray<NSNumber*>* processes = [NSMutableArray arrayWithCapacity:description.processes.size()];
                for (const AudioObjectID process : description.processes)
                    [processes addObject:@(process)];

                // Unconfirmed: that a plain-init description may carry mono mixdown together with
                // a device UID and a stream index, and that the tap's UID is this UUID's text
                // (the core names the tap by it in the aggregate device's tap list).
                CATapDescription* tap = [[CATapDescription alloc] init];
                [tap setUUID:[[NSUUID alloc] initWithUUIDString:text(description.uuid)]];
                [tap setName:text(description.name)];
                [tap setProcesses:processes];
                [tap setExclusive:description.exclusive ? YES : NO];
                [tap setPrivate:description.isPrivate ? YES : NO];
                [tap setMixdown:description.mixdown ? YES : NO];
                [tap setMono:description.mono ? YES : NO];
                [tap setMuteBehavior:static_cast<CATapMuteBehavior>(description.muteBehavior)];
                [tap setDeviceUID:text(description.deviceUID)];
                [tap setStream:@(description.stream)];
                return AudioHardwareCreateProcessTap(tap, outTapID);
            }
        } catch (...) {
            return kAudioHardwareUnspecifiedError;
        }
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override { return AudioHardwareDestroyProcessTap(tapID); }

    OSStatus createAggregateDevice(const AggregateDescription& description, AudioObjectID* outDeviceID) override {
        try {
            @autoreleasepool {
                NSMutableArray<NSString*>* subDevices =
                    [NSMutableArray arrayWithCapacity:description.subDevices.size()];
                for (const std::string& uid : description.subDevices)
                    [subDevices addObject:text(uid)];

                // Boolean objects for the flags: the header documents numbers or booleans
                // (unconfirmed), and what "stacked" and "tapautostart" do at run time is
                // unconfirmed too.
                NSMutableArray<NSDictionary*>* taps = [NSMutableArray arrayWithCapacity:description.taps.size()];
                for (const SubTapDescription& tap : description.taps)
                    [taps addObject:@{
                        @kAudioSubTapUIDKey : text(tap.uid),
                        @kAudioSubTapDriftCompensationKey : boolean(tap.driftCompensation),
                    }];

                NSDictionary* dictionary = @{
                    @kAudioAggregateDeviceNameKey : text(description.name),
                    @kAudioAggregateDeviceUIDKey : text(description.uid),
                    @kAudioAggregateDeviceIsPrivateKey : boolean(description.isPrivate),
                    @kAudioAggregateDeviceIsStackedKey : boolean(description.isStacked),
                    @kAudioAggregateDeviceSubDeviceListKey : subDevices,
                    @kAudioAggregateDeviceTapAutoStartKey : boolean(description.tapAutoStart),
                    @kAudioAggregateDeviceTapListKey : taps,
                };
                return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)dictionary, outDeviceID);
            }
        } catch (...) {
            return kAudioHardwareUnspecifiedError;
        }
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        return AudioHardwareDestroyAggregateDevice(deviceID);
    }

    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device, dispatch_queue_t queue,
                                     AudioDeviceIOBlock block) override {
        return AudioDeviceCreateIOProcIDWithBlock(outIOProcID, device, queue, block);
    }

    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        return AudioDeviceDestroyIOProcID(device, ioProcID);
    }

    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        return AudioDeviceStart(device, ioProcID);
    }

    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        return AudioDeviceStop(device, ioProcID);
    }

    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        return AudioObjectAddPropertyListenerBlock(object, address, queue, listener);
    }

    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        return AudioObjectRemovePropertyListenerBlock(object, address, queue, listener);
    }
};

}  // namespace

AudioHardware& systemAudioHardware() {
    // Never destroyed: IO and listener blocks may still be in flight when exit() runs.
    static CoreAudioBackend* const backend = new CoreAudioBackend();
    return *backend;
}

}  // namespace quillcast
