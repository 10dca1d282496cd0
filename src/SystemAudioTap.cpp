// Start sequence and teardown of the capture object. Main queue, apart from the IO block and
// the one synchronous call of stop on the tap queue.
#include "SystemAudioTap.h"

#include "FailureReport.h"

#include <Block.h>
#include <uuid/uuid.h>

#include <cmath>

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
           format.mBitsPerChannel == 32 && rate >= 8000.0 && rate <= 192000.0 && std::round(rate) == rate;
}

void SystemAudioTap::fail(const char* operation, OSStatus status) {
    stop();
    throw CaptureFailure{operation, status};
}

void SystemAudioTap::start(FailureCallback onFailure) {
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

    // Exact: the format test admitted only whole numbers from 8000 to 192000.
    const auto sampleRate = static_cast<std::uint32_t>(format.mSampleRate);
    dispatch_queue_t reportQueue = mainQueue;
    auto newWriter = std::make_shared<PCMWriter>(sampleRate, [reportQueue, onFailure] {
        dispatch_async(reportQueue, ^{
            onFailure(failure::outputClosed);
        });
    });
    writer = newWriter;

    // The block holds the writer itself, so clearing `writer` never frees one Core Audio may
    // still be calling; the block's reference goes when the IO proc is destroyed.
    status = hardware.createIOProcIDWithBlock(
        &ioProc, deviceID, queue,
        ^(const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
          const AudioTimeStamp*) {
            newWriter->append(input);
        });
    if (status != noErr)
        fail(failure::createIO, status);

    status = hardware.deviceStart(deviceID, ioProc);
    if (status != noErr)
        fail(failure::startIO, status);

    // One listener for both watches: a new default device and a new tap format end the run alike.
    BlockReference changeListener(Block_copy(^(UInt32, const AudioObjectPropertyAddress*) {
        onFailure(failure::deviceChanged);
    }));
    status = hardware.addPropertyListenerBlock(kAudioObjectSystemObject, &outputAddress, mainQueue,
                                               changeListener.block);
    if (status != noErr)
        fail(failure::watchOutput, status);
    outputListener = Block_copy(changeListener.block);

    status = hardware.addPropertyListenerBlock(tapID, &formatAddress, mainQueue, changeListener.block);
    if (status != noErr)
        fail(failure::watchFormat, status);
    formatListener = Block_copy(changeListener.block);
}

void SystemAudioTap::stop() {
#ifndef NDEBUG
    dispatch_assert_queue_not(queue);
#endif
    if (outputListener) {
        (void)hardware.removePropertyListenerBlock(kAudioObjectSystemObject, &outputAddress, mainQueue,
                                                   outputListener);
        Block_release(outputListener);
        outputListener = nullptr;
    }
    if (formatListener) {
        (void)hardware.removePropertyListenerBlock(tapID, &formatAddress, mainQueue, formatListener);
        Block_release(formatListener);
        formatListener = nullptr;
    }
    if (ioProc) {
        (void)hardware.deviceStop(deviceID, ioProc);
        (void)hardware.destroyIOProcID(deviceID, ioProc);
        ioProc = nullptr;
    }
    // Waits out any IO block already queued, so the writer is never dropped mid-append.
    std::shared_ptr<PCMWriter>* writerField = &writer;
    dispatch_sync(queue, ^{
        writerField->reset();
    });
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
