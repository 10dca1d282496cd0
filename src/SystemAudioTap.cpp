// Start sequence and teardown of the capture object. Main queue, apart from the IO block and
// the one synchronous call of stop on the tap queue.
#include "SystemAudioTap.h"

#include "FailureReport.h"

#include <Block.h>
#include <uuid/uuid.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

namespace quillcast {
namespace {

std::string newUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

// Holds start's own references until it returns or throws.
struct BlockReference {
    explicit BlockReference(AudioObjectPropertyListenerBlock block) : block(block) {}
    ~BlockReference() { Block_release(block); }
    BlockReference(const BlockReference&) = delete;
    BlockReference& operator=(const BlockReference&) = delete;
    AudioObjectPropertyListenerBlock block;
};

struct TextReference {
    TextReference(AudioHardware& hardware) : hardware(hardware) {}
    ~TextReference() {
        if (text)
            hardware.releaseText(text);
    }
    TextReference(const TextReference&) = delete;
    TextReference& operator=(const TextReference&) = delete;
    AudioHardware& hardware;
    AudioText text = nullptr;
};

// Serial and active from creation, user-initiated, no target queue.
dispatch_queue_t makeTapQueue() {
#if defined(__APPLE__)
    const dispatch_qos_class_t userInitiated = QOS_CLASS_USER_INITIATED;
#else
    const dispatch_qos_class_t userInitiated = 0x19;  // the platform's QOS_CLASS_USER_INITIATED
#endif
    return dispatch_queue_create(kTapQueueLabel,
                                 dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, userInitiated, 0));
}

// Whatever a listener may be told of.
constexpr AudioObjectPropertySelector kWatchedSelectors[] = {
    kAudioHardwarePropertyDefaultOutputDevice, kTapPropertyFormat, kAudioDevicePropertyDeviceIsAlive,
    kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyStreams};

}  // namespace

SystemAudioTap::SystemAudioTap(AudioHardware& hardware, dispatch_queue_t mainQueue)
    : hardware(hardware), mainQueue(mainQueue), queue(makeTapQueue()) {}

SystemAudioTap::~SystemAudioTap() {
    stop();
    dispatch_release(queue);
}

bool SystemAudioTap::isAcceptedFormat(const AudioStreamBasicDescription& format) {
    const double rate = format.mSampleRate;
    return format.mFormatID == kAudioFormatLinearPCM &&
           (format.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian)) ==
               kAudioFormatFlagIsFloat &&
           format.mBitsPerChannel == 32 && rate >= kMinSampleRate && rate <= kMaxSampleRate &&
           std::round(rate) == rate;
}

void SystemAudioTap::fail(const char* code, OSStatus status) {
    stop();
    throw CaptureFailure{code, status};
}

// Start's view of each watched value. Shared with the change listeners and the delivery timer,
// which may still be queued when the object stops or goes; every field is read and written on the
// main queue only.
struct SystemAudioTap::Watched {
    AudioHardware& hardware;
    AudioObjectPropertyAddress outputAddress;
    AudioObjectPropertyAddress formatAddress;
    AudioObjectPropertyAddress aliveAddress;
    AudioObjectPropertyAddress rateAddress;
    AudioObjectPropertyAddress streamsAddress;
    AudioObjectID outputDevice;
    AudioObjectID tapID;
    AudioObjectID deviceID;
    AudioStreamBasicDescription format;
    Float64 rate = 0;  // the aggregate device's, read once its other watches are in place
    // The output device's own, read once the aggregate device's watches are in place: a headset
    // that switches profile changes these and neither the default output nor the tap's format.
    Float64 outputRate = 0;
    std::vector<AudioStreamID> outputStreams{};
    std::optional<DeliveryWatch> delivery{};
    std::optional<ArrivalSpeed> speed{};
    bool active = true;  // cleared by stop: a notice that comes after it is not ours to report

    // Whether the value behind `selector` is no longer what start saw. A read that fails counts
    // as a change; a selector that is not watched, as none. A restarted service always changes.
    bool changed(AudioObjectPropertySelector selector) const {
        switch (selector) {
        case kAudioHardwarePropertyDefaultOutputDevice: {
            AudioObjectID current = kAudioObjectUnknown;
            UInt32 size = sizeof current;
            return hardware.getPropertyData(kAudioObjectSystemObject, &outputAddress, 0, nullptr, &size, &current) !=
                       noErr ||
                   current != outputDevice;
        }
        case kTapPropertyFormat: {
            AudioStreamBasicDescription current{};
            UInt32 size = sizeof current;
            return hardware.getPropertyData(tapID, &formatAddress, 0, nullptr, &size, &current) != noErr ||
                   !sameFormat(current, format);
        }
        case kAudioDevicePropertyDeviceIsAlive: {
            UInt32 alive = 0;
            UInt32 size = sizeof alive;
            return hardware.getPropertyData(deviceID, &aliveAddress, 0, nullptr, &size, &alive) != noErr || alive == 0;
        }
        case kAudioDevicePropertyNominalSampleRate: {
            Float64 current = 0;
            return readRate(current) != noErr || current != rate;
        }
        case kAudioHardwarePropertyServiceRestarted: return true;
        default: return false;
        }
    }

    // The same for the output device's own values; its end counts as a change.
    bool outputDeviceChanged(AudioObjectPropertySelector selector) const {
        switch (selector) {
        case kAudioDevicePropertyNominalSampleRate: {
            Float64 current = 0;
            return readRate(outputDevice, current) != noErr || current != outputRate;
        }
        case kAudioDevicePropertyStreams: {
            std::vector<AudioStreamID> current;
            return readStreams(current) != noErr || current != outputStreams;
        }
        case kAudioDevicePropertyDeviceIsAlive: {
            UInt32 alive = 0;
            UInt32 size = sizeof alive;
            return hardware.getPropertyData(outputDevice, &aliveAddress, 0, nullptr, &size, &alive) != noErr ||
                   alive == 0;
        }
        default: return false;
        }
    }

    OSStatus readRate(Float64& current) const { return readRate(deviceID, current); }

    OSStatus readRate(AudioObjectID device, Float64& current) const {
        UInt32 size = sizeof current;
        return hardware.getPropertyData(device, &rateAddress, 0, nullptr, &size, &current);
    }

    // The output device's output streams: the size first, then the list.
    OSStatus readStreams(std::vector<AudioStreamID>& streams) const {
        return readObjectList(hardware, outputDevice, streamsAddress, streams);
    }

    static bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
        return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
               a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
               a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
               a.mBitsPerChannel == b.mBitsPerChannel;
    }
};

void SystemAudioTap::start(FailureCallback onFailure) {
    // Without this the audio server sends property notices through the main thread's run loop,
    // which a process parked in dispatch_main never runs. Some systems refuse it; nothing is lost.
    const AudioObjectPropertyAddress runLoopAddress{kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};
    const CFRunLoopRef noRunLoop = nullptr;
    (void)hardware.setPropertyData(kAudioObjectSystemObject, &runLoopAddress, 0, nullptr, sizeof noRunLoop,
                                   &noRunLoop);

    AudioObjectID outputDevice = kAudioObjectUnknown;
    UInt32 size = sizeof outputDevice;
    OSStatus status =
        hardware.getPropertyData(kAudioObjectSystemObject, &outputAddress, 0, nullptr, &size, &outputDevice);
    if (status != noErr)
        fail(failure::defaultOutput, status);

    TextReference outputUID(hardware);
    const AudioObjectPropertyAddress uidAddress{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    size = sizeof outputUID.text;
    status = hardware.getPropertyData(outputDevice, &uidAddress, 0, nullptr, &size, &outputUID.text);
    if (status != noErr)
        fail(failure::outputUID, status);
    if (outputUID.text == nullptr)
        fail(failure::missingOutputUID, -1);

    // Exclusive with no processes listed: every process on the device, mixed down to mono.
    TapDescription description;
    description.uuid = newUUID();
    description.name = kTapName;
    description.processes = {};
    description.exclusive = true;
    description.isPrivate = true;
    description.mixdown = true;
    description.mono = true;
    description.muteBehavior = 0;
    description.deviceUID = hardware.textToUTF8(outputUID.text);
    description.stream = 0;

    status = hardware.createProcessTap(description, &tapID);
    if (status != noErr)
        fail(failure::createTap, status);

    AudioStreamBasicDescription format{};
    size = sizeof format;
    status = hardware.getPropertyData(tapID, &formatAddress, 0, nullptr, &size, &format);
    if (status != noErr)
        fail(failure::tapFormat, status);
    if (!isAcceptedFormat(format))
        fail(failure::unsupportedFormat, -1);

    AggregateDescription aggregate;
    aggregate.name = kAggregateDeviceName;
    aggregate.uid = newUUID();
    aggregate.isPrivate = true;
    aggregate.isStacked = false;
    aggregate.subDevices = {};
    aggregate.tapAutoStart = true;
    aggregate.taps = {{description.uuid, true}};
    status = hardware.createAggregateDevice(aggregate, &deviceID);
    if (status != noErr)
        fail(failure::createAggregate, status);

    // Exact: the format test admitted only whole numbers in the stream's rate range.
    const auto sampleRate = static_cast<std::uint32_t>(format.mSampleRate);
    dispatch_queue_t reportQueue = mainQueue;
    const auto report = [reportQueue, onFailure](const char* code) {
        dispatch_async(reportQueue, ^{ onFailure(code); });
    };
    const auto signs = std::make_shared<LossSigns>();
    auto newWriter = std::make_shared<PCMWriter>(
        sampleRate, [report] { report(failure::outputClosed); }, signs.get());
    writer = newWriter;

    // The block holds the writer itself, so clearing `writer` never frees one Core Audio may
    // still be calling; the block's reference goes when the IO proc is destroyed. It counts its
    // calls for the delivery watch and logs each one's arrival for the speed rule. The input's
    // time places each delivery on the device's time line, so frames that never came are counted
    // where a sign says they were due.
    const auto deliveries = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto arrivals = std::make_shared<ArrivalLog>();
    status = hardware.createIOProcIDWithBlock(
        &ioProc, deviceID, queue,
        ^(const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime, AudioBufferList*,
          const AudioTimeStamp*) {
            deliveries->fetch_add(1, std::memory_order_relaxed);
            const HostUsec arrival = arrivalUsec(inputTime);
            const std::int64_t frames = newWriter->append(input, inputTime, arrival);
            if (frames <= 0)
                return;
            const bool timed = inputTime && (inputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0;
            arrivals->push({arrival, frames, timed ? inputTime->mSampleTime : 0, timed,
                            inputTime && (inputTime->mFlags & kDeliveryBacklog) != 0});
            (void)signs;  // held for the writer, which reads it
        });
    if (status != noErr)
        fail(failure::createIO, status);

    status = hardware.deviceStart(deviceID, ioProc);
    if (status != noErr)
        fail(failure::startIO, status);

    watched = std::make_shared<Watched>(Watched{hardware, outputAddress, formatAddress, aliveAddress, rateAddress,
                                                streamsAddress, outputDevice, tapID, deviceID, format});
    // One listener for the watches on the output device, one for the others: the same selector
    // ('nsrt', 'livn') names a value of each. Whatever changed, the run ends alike, once a fresh
    // read shows a real change (a notice may repeat a value, or name addresses it was not
    // registered for). What the block uses are parameters, so that it holds copies of its own.
    const auto makeListener = [](std::shared_ptr<Watched> seen, dispatch_queue_t listenerQueue,
                                 FailureCallback onFailure, bool onOutputDevice) {
        return Block_copy(^(UInt32 count, const AudioObjectPropertyAddress* addresses) {
            // What start saw is read and written on the main queue only.
            dispatch_assert_queue(listenerQueue);
            if (!seen->active)
                return;
            const auto changed = [&](AudioObjectPropertySelector selector) {
                return onOutputDevice ? seen->outputDeviceChanged(selector) : seen->changed(selector);
            };
            bool anyChanged = false;
            if (count == 0 || addresses == nullptr) {
                for (const AudioObjectPropertySelector selector : kWatchedSelectors)
                    anyChanged = anyChanged || changed(selector);
            }
            for (UInt32 i = 0; i < count && addresses && !anyChanged; ++i)
                anyChanged = changed(addresses[i].mSelector);
            if (anyChanged)
                onFailure(failure::deviceChanged);
        });
    };
    BlockReference changeListener(makeListener(watched, mainQueue, onFailure, false));
    BlockReference outputDeviceListener(makeListener(watched, mainQueue, onFailure, true));

    // Each listener's failure has its own code; a value is read again once its listener is in
    // place, since a change in between raised no notice.
    const auto listen = [this](AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock block, AudioObjectPropertyListenerBlock& field,
                               const char* code) {
        const OSStatus added = addListener(object, address, block, field);
        if (added != noErr)
            fail(code, added);
    };
    const auto readOrFail = [this](OSStatus read) {
        if (read != noErr)
            fail(failure::watchFormat, read);
    };

    listen(kAudioObjectSystemObject, outputAddress, changeListener.block, outputListener, failure::watchOutput);
    if (watched->changed(kAudioHardwarePropertyDefaultOutputDevice))
        report(failure::deviceChanged);
    listen(tapID, formatAddress, changeListener.block, formatListener, failure::watchFormat);
    if (watched->changed(kTapPropertyFormat))
        report(failure::deviceChanged);
    listen(kAudioObjectSystemObject, restartAddress, changeListener.block, restartListener, failure::watchOutput);
    listen(deviceID, aliveAddress, changeListener.block, aliveListener, failure::watchFormat);

    // A rate that cannot be read cannot be watched.
    readOrFail(watched->readRate(watched->rate));
    listen(deviceID, rateAddress, changeListener.block, rateListener, failure::watchFormat);
    if (watched->changed(kAudioDevicePropertyNominalSampleRate))
        report(failure::deviceChanged);

    // The output device itself: a headset switching profile changes its rate and streams while it
    // stays the default output and the tap's format stays as it was.
    watchedOutputDevice = outputDevice;
    readOrFail(watched->readRate(outputDevice, watched->outputRate));
    listen(outputDevice, rateAddress, outputDeviceListener.block, outputRateListener, failure::watchFormat);
    if (watched->outputDeviceChanged(kAudioDevicePropertyNominalSampleRate))
        report(failure::deviceChanged);
    readOrFail(watched->readStreams(watched->outputStreams));
    listen(outputDevice, streamsNoticeAddress, outputDeviceListener.block, outputStreamsListener,
           failure::watchFormat);
    if (watched->outputDeviceChanged(kAudioDevicePropertyStreams))
        report(failure::deviceChanged);
    listen(outputDevice, aliveAddress, outputDeviceListener.block, outputAliveListener, failure::watchOutput);
    if (watched->outputDeviceChanged(kAudioDevicePropertyDeviceIsAlive))
        report(failure::deviceChanged);

    // Overload notices are evidence for counting lost audio, nothing else: a device or back end
    // that cannot post them only counts fewer gaps, so a failed install is no failure.
    BlockReference overloadBlock(Block_copy(^(UInt32 count, const AudioObjectPropertyAddress* addresses) {
        for (UInt32 i = 0; i < count && addresses; ++i)
            if (addresses[i].mSelector == kAudioDeviceProcessorOverload) {
                signs->overloaded();
                return;
            }
    }));
    (void)addListener(deviceID, overloadAddress, overloadBlock.block, overloadListener);

    // Last, once a second: a tap that has gone quiet while another process plays to the device,
    // and one whose frames come at the wrong speed. Each tick is also the heartbeat the writer
    // reads to know the helper was held up.
    watched->delivery.emplace(hardware, outputDevice, deviceID, ::getpid());
    watched->delivery->start(hostClockUsec());
    watched->speed.emplace(sampleRate);
    deliveryTimer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, mainQueue);
    dispatch_source_set_timer(deliveryTimer,
                              dispatch_time(DISPATCH_TIME_NOW, DeliveryWatch::kTickUsec * NSEC_PER_USEC),
                              DeliveryWatch::kTickUsec * NSEC_PER_USEC, 50 * NSEC_PER_MSEC);
    const std::shared_ptr<Watched> seen = watched;
    dispatch_source_set_event_handler(deliveryTimer, ^{
        const HostUsec now = hostClockUsec();
        signs->beat(now);
        // A tick queued before stop belongs to a capture that is over.
        if (!seen->active)
            return;
        if (seen->delivery->tick(now, deliveries->load(std::memory_order_relaxed))) {
            onFailure(failure::deviceChanged);
            return;
        }
        if (seen->delivery->lastTickLate())
            seen->speed->cut();
        if (arrivals->drain([&](const Arrival& arrival) { seen->speed->arrived(arrival); }))
            seen->speed->cut();
        if (seen->speed->wrongSpeed())
            onFailure(failure::deviceChanged);
    });
    dispatch_resume(deliveryTimer);
}

OSStatus SystemAudioTap::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     AudioObjectPropertyListenerBlock listener,
                                     AudioObjectPropertyListenerBlock& field) {
    const OSStatus status = hardware.addPropertyListenerBlock(object, &address, mainQueue, listener);
    if (status == noErr)
        field = Block_copy(listener);
    return status;
}

void SystemAudioTap::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioObjectPropertyListenerBlock& field) {
    if (!field)
        return;
    (void)hardware.removePropertyListenerBlock(object, &address, mainQueue, field);
    Block_release(field);
    field = nullptr;
}

void SystemAudioTap::stop() {
    // Waiting for the tap queue from the tap queue would never return.
    dispatch_assert_queue_not(queue);
    if (deliveryTimer) {
        dispatch_source_cancel(deliveryTimer);
        dispatch_release(deliveryTimer);
        deliveryTimer = nullptr;
    }
    if (watched) {
        watched->active = false;
        watched.reset();
    }
    // The overload listener, the output device's watches, then the aggregate device's last three,
    // in reverse order, while the aggregate device still exists.
    removeListener(deviceID, overloadAddress, overloadListener);
    removeListener(watchedOutputDevice, aliveAddress, outputAliveListener);
    removeListener(watchedOutputDevice, streamsNoticeAddress, outputStreamsListener);
    removeListener(watchedOutputDevice, rateAddress, outputRateListener);
    watchedOutputDevice = kAudioObjectUnknown;
    removeListener(deviceID, rateAddress, rateListener);
    removeListener(deviceID, aliveAddress, aliveListener);
    removeListener(kAudioObjectSystemObject, restartAddress, restartListener);
    removeListener(kAudioObjectSystemObject, outputAddress, outputListener);
    removeListener(tapID, formatAddress, formatListener);
    if (ioProc) {
        (void)hardware.deviceStop(deviceID, ioProc);
        (void)hardware.destroyIOProcID(deviceID, ioProc);
        ioProc = nullptr;
    }
    // Waits out any IO block already queued, so the writer is never dropped mid-append.
    std::shared_ptr<PCMWriter>* writerField = &writer;
    dispatch_sync(queue, ^{ writerField->reset(); });
    if (deviceID != kAudioObjectUnknown) {
        (void)hardware.destroyAggregateDevice(deviceID);
        deviceID = kAudioObjectUnknown;
    }
    if (tapID != kAudioObjectUnknown) {
        (void)hardware.destroyProcessTap(tapID);
        tapID = kAudioObjectUnknown;
    }
}

}  // namespace quillcast
