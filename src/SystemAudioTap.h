// The capture object: owns the process tap, the aggregate device around it, the IO proc, the
// writer, the eight change listeners, the overload listener and the delivery timer (the delivery
// watch and the speed rule), and tears them down in reverse order.
//
//   main queue (serial)  start, stop, the change listeners, the overload listener, the delivery
//                        timer, the failure wrapper's posted call; every field but `writer` is
//                        touched only here, without locks
//   tap queue (serial)   the IO block -> a relaxed count of its calls, PCMWriter::append (which
//                        reads the loss signs lock-free), a push into the arrival log; the one
//                        dispatch_sync of stop, which drops `writer` there, so no append is
//                        running when it goes
//
// stop waits for the tap queue and therefore never runs on it.
#pragma once

#include "ArrivalSpeed.h"
#include "DeliveryWatch.h"
#include "LostAudio.h"
#include "PCMWriter.h"
#include "hardware/AudioHardware.h"

#include <functional>
#include <memory>
#include <string>

namespace quillcast {

// A failed set-up step: its failure code and the status of the failing call, or -1 where no
// call failed.
struct CaptureFailure {
    std::string code;
    OSStatus status;
};

// Takes a failure code; only ever called on the main queue.
using FailureCallback = std::function<void(const char* code)>;

inline constexpr char kTapName[] = "Quillcast System Audio";
inline constexpr char kAggregateDeviceName[] = "Quillcast Audio Capture";
inline constexpr char kTapQueueLabel[] = "app.quillcast.capture.tap";

class SystemAudioTap {
public:
    // `mainQueue` is the queue listeners and failure reports run on; tests that cannot run the
    // main loop pass a serial queue that stands in for it.
    explicit SystemAudioTap(AudioHardware& hardware = systemAudioHardware(),
                            dispatch_queue_t mainQueue = dispatch_get_main_queue());
    ~SystemAudioTap();
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // Returns with capture running, or calls stop() and throws CaptureFailure. Main queue only.
    void start(FailureCallback onFailure);
    // Releases whatever start built, in reverse order; safe on a half-built object and twice.
    void stop();

    // 32-bit float linear PCM, not big-endian, at a whole number of hertz from 8000 to 192000.
    static bool isAcceptedFormat(const AudioStreamBasicDescription& format);

private:
    // What start saw of each watched value; the change listener compares a fresh read with it.
    struct Watched;

    [[noreturn]] void fail(const char* code, OSStatus status);
    OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         AudioObjectPropertyListenerBlock listener, AudioObjectPropertyListenerBlock& field);
    void removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                        AudioObjectPropertyListenerBlock& field);

    AudioHardware& hardware;
    dispatch_queue_t const mainQueue;

    AudioObjectID tapID = kAudioObjectUnknown;
    AudioObjectID deviceID = kAudioObjectUnknown;
    AudioDeviceIOProcID ioProc = nullptr;
    std::shared_ptr<PCMWriter> writer;
    dispatch_queue_t const queue;
    AudioObjectPropertyListenerBlock outputListener = nullptr;
    AudioObjectPropertyListenerBlock formatListener = nullptr;
    // The audio server restarting, and the aggregate device dying: either leaves no IO to come.
    AudioObjectPropertyListenerBlock restartListener = nullptr;
    AudioObjectPropertyListenerBlock aliveListener = nullptr;
    // The aggregate device's rate: a change may be announced here and not as the tap's format.
    AudioObjectPropertyListenerBlock rateListener = nullptr;
    // The output device's own rate, output streams and end, on the device start read (kept for
    // the removal of their listeners).
    AudioObjectID watchedOutputDevice = kAudioObjectUnknown;
    AudioObjectPropertyListenerBlock outputRateListener = nullptr;
    AudioObjectPropertyListenerBlock outputStreamsListener = nullptr;
    AudioObjectPropertyListenerBlock outputAliveListener = nullptr;
    // Overload notices of the aggregate device: a sign that a jump of the time line was lost audio.
    AudioObjectPropertyListenerBlock overloadListener = nullptr;
    // Once a second on the main queue: DeliveryWatch's look at a quiet tap.
    dispatch_source_t deliveryTimer = nullptr;
    std::shared_ptr<Watched> watched;
    const AudioObjectPropertyAddress outputAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress formatAddress{kTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress restartAddress{kAudioHardwarePropertyServiceRestarted,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress aliveAddress{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress streamsAddress{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                                                    kAudioObjectPropertyElementMain};
    // Listened for in every scope: the header does not say in which the stream list's notice is
    // posted. Read again in output scope (streamsAddress).
    const AudioObjectPropertyAddress streamsNoticeAddress{
        kAudioDevicePropertyStreams, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress overloadAddress{kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeWildcard,
                                                     kAudioObjectPropertyElementMain};
};

}  // namespace quillcast
