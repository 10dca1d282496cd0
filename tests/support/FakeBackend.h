// A scriptable stand-in for the audio hardware: records every call with its arguments, returns
// scripted statuses, fires listeners and drives the IO block on demand, on the queues they were
// registered with, as Core Audio does. Clock-free; thread-safe so a test may deliver from any
// thread.
#pragma once

#include "hardware/AudioHardware.h"
#include "hardware/IOProcRegistration.h"
#include "hardware/PropertyListeners.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace quillcast {

class FakeBackend final : public AudioHardware {
public:
    enum class Op {
        setRunLoop,
        readDefaultOutput,
        readOutputUID,
        readTapFormat,
        readDeviceIsAlive,
        readDeviceIsRunning,
        readNominalRate,
        readOutputRate,
        readOutputStreams,
        readOutputAlive,
        readOutputRunning,
        readProcessList,
        readProcessObject,
        readProcessRunningOutput,
        readProcessDevices,
        createProcessTap,
        createAggregateDevice,
        createIOProc,
        deviceStart,
        addOutputListener,
        addFormatListener,
        addRestartListener,
        addAliveListener,
        addRateListener,
        addOutputRateListener,
        addOutputStreamsListener,
        addOutputAliveListener,
        addOverloadListener,
        removePropertyListener,
        deviceStop,
        destroyIOProc,
        destroyAggregateDevice,
        destroyProcessTap,
    };

    struct Script {
        std::map<Op, OSStatus> statuses;  // noErr where absent
        // A failing create call (or UID read) still writes its out-parameter, as a careless
        // driver might.
        bool failedCallsWriteOut = false;
        // Adds "ioBlockReturned" to the call log each time a delivered IO block returns, so a
        // test can place deliveries among the teardown calls.
        bool logDeliveries = false;
        // Runs with each call just logged, under the fake's lock: it must not call the fake.
        std::function<void(const std::string& call)> onCall;
        AudioObjectID defaultOutput = 40;
        // Once the listener for the default output is in place, reads of it give this instead
        // (0: no change), as if the user switched outputs while capture was starting.
        AudioObjectID defaultOutputOnceWatched = kAudioObjectUnknown;
        std::optional<std::string> outputUID = "BuiltInSpeakerDevice";  // nullopt: a null reference
        AudioStreamBasicDescription tapFormat = floatFormat(48000, 1);
        AudioObjectID tapID = 41;
        AudioObjectID deviceID = 42;
        UInt32 deviceAlive = 1;
        UInt32 deviceRunning = 1;     // the aggregate device's 'goin'
        Float64 nominalRate = 48000;  // the aggregate device's
        // The output device (the object 'dOut' gives): its own rate, output streams and end, and
        // whether some process runs IO on it.
        Float64 outputRate = 48000;
        std::vector<AudioStreamID> outputStreams = {60};
        UInt32 outputAlive = 1;
        UInt32 outputRunning = 0;
        // The audio service's process objects; this process's own comes first.
        struct Process {
            AudioObjectID object;
            pid_t pid;
            UInt32 runningOutput;
            std::vector<AudioObjectID> outputDevices;
        };
        std::vector<Process> processes = {{kOwnProcess, ::getpid(), 0, {}}};

        // Another process playing to the output device, which then runs somewhere, or none.
        void othersPlaying(bool playing);
    };
    // The kinds of object the fake has; the same selector may name a property of several.
    enum class Target { system, outputDevice, tap, aggregateDevice, process };
    static constexpr AudioObjectID kOwnProcess = 70;
    static constexpr AudioObjectID kOtherProcess = 71;

    static AudioStreamBasicDescription floatFormat(double sampleRate, UInt32 channels);
    static const char* name(Op op);
    // The operation that reading a property of an object, or adding a listener for it, is
    // (nullopt: one the fake does not know). Both come from one table in FakeBackend.cpp.
    std::optional<Op> readOf(AudioObjectID object, AudioObjectPropertySelector selector) const;
    std::optional<Op> listenerOf(AudioObjectID object, AudioObjectPropertySelector selector) const;

    FakeBackend();
    explicit FakeBackend(Script script);

    void setScript(Script newScript);

    // Calls in order, as text: "getPropertyData(1,'dOut')", "getPropertyDataSize(1,'prs#')",
    // "createProcessTap", "destroyProcessTap(41)", ...
    std::vector<std::string> calls() const;
    void clearCalls();
    std::vector<TapDescription> tapDescriptions() const;
    std::vector<AggregateDescription> aggregateDescriptions() const;
    int outstandingTexts() const;
    int registeredListeners() const;
    bool ioProcRegistered() const;
    bool running() const;

    // Runs the IO block synchronously on its queue with `list` and the input time `time`, when an
    // IO proc is registered and started; `inside`, if given, runs first on that queue. Returns
    // whether it was delivered. A delivery that began before the device stopped still runs to its
    // end.
    bool deliver(const AudioBufferList* list, const std::function<void()>& inside = {},
                 const AudioTimeStamp* time = nullptr);
    // Posts the notice of (object, selector) in `scope` to every listener that hears it there
    // (PropertyListeners.h: its own scope or the wildcard); returns how many.
    int fireListeners(AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    // The listeners for (object, selector) added on exactly `scope`.
    int listenersOn(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) const;
    // Changes to the script while capture runs, as the scripted process needs them.
    void setDeviceRunning(UInt32 running);
    void setOthersPlaying(bool playing);

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioDataSize, void* outData) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32* outDataSize) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data) override;
    std::string textToUTF8(AudioText text) override;
    void releaseText(AudioText text) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus createAggregateDevice(const AggregateDescription& description, AudioObjectID* outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device, dispatch_queue_t queue,
                                     AudioDeviceIOBlock block) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override;

private:
    OSStatus scripted(Op op) const;
    void record(std::string call);
    std::optional<Target> target(AudioObjectID object) const;
    std::optional<Op> operation(AudioObjectID object, AudioObjectPropertySelector selector, bool listener) const;
    const Script::Process* process(AudioObjectID object) const;
    OSStatus readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                          const void* qualifier, UInt32* ioDataSize, void* outData);

    mutable std::mutex mutex;
    Script script;
    std::vector<std::string> log;
    std::vector<TapDescription> taps;
    std::vector<AggregateDescription> aggregates;
    PropertyListeners listeners;
    IOProcRegistration ioProc;
    AudioObjectID tapCreated = kAudioObjectUnknown;
    AudioObjectID deviceCreated = kAudioObjectUnknown;
    bool outputWatched = false;
    std::vector<AudioObjectID> outputsGiven;  // every default output a read has given
    int texts = 0;
};

// Readable four-character code: 'dOut'.
std::string fourCharText(UInt32 code);

}  // namespace quillcast
