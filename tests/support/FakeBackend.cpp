/*
 * Plays the part of Core Audio for tests: it answers property reads, hands out tap, device and IO
 * proc handles, keeps listeners, and logs the calls it gets as text. A script sets the values and
 * the status that each operation answers. A property call goes from the object to its target kind,
 * then with the selector through a table to an operation, and the operation picks the scripted
 * status and value. Created IDs are remembered until destroyed, so reads depend on earlier calls.
 * One mutex guards this state; helpers such as operation, scripted and record expect the caller to
 * hold it.
 */
#include "FakeBackend.h"

#include <algorithm>
#include <cstring>

namespace quillcast {
namespace {

// Builds the log form of a call, with a comma and no space between arguments: op "getPropertyData"
// with "1" and "'dOut'" gives getPropertyData(1,'dOut'). Tests that compare log entries depend on
// this exact spelling.
std::string withArgs(const char* op, std::initializer_list<std::string> args) {
    std::string text = op;
    text += '(';
    bool first = true;
    for (const auto& arg : args) {
        if (!first)
            text += ',';
        text += arg;
        first = false;
    }
    return text + ')';
}

// The address of a static serves as a non-null handle that no other object shares. It is only a
// token to compare with and must not be called, although its type is a function pointer.
AudioDeviceIOProcID ioProcHandle() {
    static int token;
    return reinterpret_cast<AudioDeviceIOProcID>(&token);
}

// A proc ID the fake never issued (a null one starts or stops the whole device on Core Audio)
// is marked in the log and refused.
std::string procCall(const char* op, AudioObjectID device, AudioDeviceIOProcID ioProcID, AudioDeviceIOProcID issued) {
    // For device 60, "deviceStart" is logged as deviceStart(60) when the handle matches and as
    // deviceStart(60,unmatched) when it does not. This only builds the text; the callers compare
    // the handle again to refuse the call.
    if (ioProcID == issued)
        return withArgs(op, {std::to_string(device)});
    return withArgs(op, {std::to_string(device), "unmatched"});
}

using Op = FakeBackend::Op;
using Target = FakeBackend::Target;

// Every property the fake knows: the object it is on, the operation a read of it is, and the one a
// listener for it is (nullopt where capture never does that). A new property is a row here and,
// if it can be read, a case in readProperty.
struct KnownProperty {
    AudioObjectPropertySelector selector;
    Target target;
    std::optional<Op> read;
    std::optional<Op> listener;
};

// A selector may stand in more than one row, as the alive and nominal rate properties do for the
// output and the aggregate device. The pair of selector and target is what must stay unique,
// because operation() takes the first row that matches. A new list property also needs its place
// in getPropertyDataSize, and in scopeOf if it is read in output scope.
constexpr KnownProperty knownProperties[] = {
    {kAudioHardwarePropertyDefaultOutputDevice, Target::system, Op::readDefaultOutput, Op::addOutputListener},
    {kAudioHardwarePropertyServiceRestarted, Target::system, std::nullopt, Op::addRestartListener},
    {kAudioHardwarePropertyProcessObjectList, Target::system, Op::readProcessList, std::nullopt},
    {kAudioHardwarePropertyTranslatePIDToProcessObject, Target::system, Op::readProcessObject, std::nullopt},
    {kAudioDevicePropertyDeviceUID, Target::outputDevice, Op::readOutputUID, std::nullopt},
    {kAudioDevicePropertyNominalSampleRate, Target::outputDevice, Op::readOutputRate, Op::addOutputRateListener},
    {kAudioDevicePropertyStreams, Target::outputDevice, Op::readOutputStreams, Op::addOutputStreamsListener},
    {kAudioDevicePropertyDeviceIsAlive, Target::outputDevice, Op::readOutputAlive, Op::addOutputAliveListener},
    {kAudioDevicePropertyDeviceIsRunningSomewhere, Target::outputDevice, Op::readOutputRunning, std::nullopt},
    {kTapPropertyFormat, Target::tap, Op::readTapFormat, Op::addFormatListener},
    {kAudioDevicePropertyDeviceIsAlive, Target::aggregateDevice, Op::readDeviceIsAlive, Op::addAliveListener},
    {kAudioDevicePropertyNominalSampleRate, Target::aggregateDevice, Op::readNominalRate, Op::addRateListener},
    {kAudioDevicePropertyDeviceIsRunning, Target::aggregateDevice, Op::readDeviceIsRunning, std::nullopt},
    {kAudioDeviceProcessorOverload, Target::aggregateDevice, std::nullopt, Op::addOverloadListener},
    {kAudioProcessPropertyIsRunningOutput, Target::process, Op::readProcessRunningOutput, std::nullopt},
    {kAudioProcessPropertyDevices, Target::process, Op::readProcessDevices, std::nullopt},
};

// Copies `value` out, where the buffer has exactly its size.
template <typename T>
OSStatus copyValue(const T& value, UInt32* ioDataSize, void* outData) {
    // The size must match exactly, not just be large enough, and on a mismatch the caller's buffer
    // stays untouched.
    if (*ioDataSize != sizeof value)
        return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof value);
    return noErr;
}

// Copies as many of `list` as the buffer holds, as Core Audio does, and says how many bytes.
OSStatus copyList(const std::vector<AudioObjectID>& list, UInt32* ioDataSize, void* outData) {
    // Integer division drops a partial element: with three objects and a 10-byte buffer, two are
    // copied and the size comes back as 8. An empty list succeeds with a size of 0.
    const std::size_t count = std::min<std::size_t>(list.size(), *ioDataSize / sizeof(AudioObjectID));
    std::memcpy(outData, list.data(), count * sizeof(AudioObjectID));
    *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return noErr;
}

// Lists are read in the output scope where the property has scopes, everything else globally.
AudioObjectPropertyScope scopeOf(Op op) {
    return op == Op::readOutputStreams || op == Op::readProcessDevices || op == Op::addOutputStreamsListener
               ? kAudioObjectPropertyScopeOutput
               : kAudioObjectPropertyScopeGlobal;
}

}  // namespace

void FakeBackend::Script::othersPlaying(bool playing) {
    outputRunning = playing ? 1 : 0;
    // Removing the entry first keeps it single when this is called twice with true. Other scripted
    // processes stay as they are. The new entry takes the default output of this moment and does
    // not follow a later change of it.
    std::erase_if(processes, [](const Process& process) { return process.object == kOtherProcess; });
    if (playing)
        processes.push_back({kOtherProcess, 1, 1, {defaultOutput}});
}

// The first match decides, so if a script gives one number to two objects, the process wins over
// the tap, the tap over the aggregate device, and that over the output device.
std::optional<FakeBackend::Target> FakeBackend::target(AudioObjectID object) const {
    if (object == kAudioObjectSystemObject)
        return Target::system;
    if (process(object))
        return Target::process;
    // tapCreated goes back to kAudioObjectUnknown when the tap is destroyed. Without the first
    // test, a call on object 0 would then pass for one on the tap; the aggregate device below
    // needs the same guard.
    if (object != kAudioObjectUnknown && object == tapCreated)
        return Target::tap;
    if (object != kAudioObjectUnknown && object == deviceCreated)
        return Target::aggregateDevice;
    // A device once given as the default output stays one after a switch.
    if (object == script.defaultOutput ||
        std::find(outputsGiven.begin(), outputsGiven.end(), object) != outputsGiven.end())
        return Target::outputDevice;
    return std::nullopt;
}

// The pointer leads into script.processes, so it holds only while the mutex is held and the script
// is not replaced. It is null when no process has that object.
const FakeBackend::Script::Process* FakeBackend::process(AudioObjectID object) const {
    for (const auto& process : script.processes)
        if (process.object == object)
            return &process;
    return nullptr;
}

std::optional<FakeBackend::Op> FakeBackend::operation(AudioObjectID object, AudioObjectPropertySelector selector,
                                                      bool listener) const {
    // An object that is none of the known kinds gives an empty target, which equals no row's
    // target, so the loop falls through to nullopt. A matching row can also answer nullopt, when
    // the property is only read or only listened to.
    const std::optional<Target> on = target(object);
    for (const auto& property : knownProperties)
        if (property.selector == selector && on == property.target)
            return listener ? property.listener : property.read;
    return std::nullopt;
}

std::optional<FakeBackend::Op> FakeBackend::readOf(AudioObjectID object, AudioObjectPropertySelector selector) const {
    std::lock_guard lock(mutex);
    return operation(object, selector, false);
}

std::optional<FakeBackend::Op> FakeBackend::listenerOf(AudioObjectID object,
                                                       AudioObjectPropertySelector selector) const {
    std::lock_guard lock(mutex);
    return operation(object, selector, true);
}

std::string fourCharText(UInt32 code) {
    std::string text = "'";
    // Takes the highest byte first: 0x644F7574 gives 'dOut', quotes included.
    for (int shift = 24; shift >= 0; shift -= 8)
        text += static_cast<char>((code >> shift) & 0xff);
    return text + "'";
}

// Describes interleaved 32-bit float samples, one frame to a packet: two channels make 8 bytes per
// frame and per packet.
AudioStreamBasicDescription FakeBackend::floatFormat(double sampleRate, UInt32 channels) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = sampleRate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 4 * channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * channels;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    return format;
}

const char* FakeBackend::name(Op op) {
    // With no default case, a compiler that checks switches over enumerations can point out a new
    // operation that has no name here. The "?" below is left for values outside the enumeration.
    switch (op) {
    case Op::setRunLoop: return "setRunLoop";
    case Op::readDefaultOutput: return "readDefaultOutput";
    case Op::readOutputUID: return "readOutputUID";
    case Op::readTapFormat: return "readTapFormat";
    case Op::readDeviceIsAlive: return "readDeviceIsAlive";
    case Op::readDeviceIsRunning: return "readDeviceIsRunning";
    case Op::readNominalRate: return "readNominalRate";
    case Op::readOutputRate: return "readOutputRate";
    case Op::readOutputStreams: return "readOutputStreams";
    case Op::readOutputAlive: return "readOutputAlive";
    case Op::readOutputRunning: return "readOutputRunning";
    case Op::readProcessList: return "readProcessList";
    case Op::readProcessObject: return "readProcessObject";
    case Op::readProcessRunningOutput: return "readProcessRunningOutput";
    case Op::readProcessDevices: return "readProcessDevices";
    case Op::createProcessTap: return "createProcessTap";
    case Op::createAggregateDevice: return "createAggregateDevice";
    case Op::createIOProc: return "createIOProc";
    case Op::deviceStart: return "deviceStart";
    case Op::addOutputListener: return "addOutputListener";
    case Op::addFormatListener: return "addFormatListener";
    case Op::addRestartListener: return "addRestartListener";
    case Op::addAliveListener: return "addAliveListener";
    case Op::addRateListener: return "addRateListener";
    case Op::addOutputRateListener: return "addOutputRateListener";
    case Op::addOutputStreamsListener: return "addOutputStreamsListener";
    case Op::addOutputAliveListener: return "addOutputAliveListener";
    case Op::addOverloadListener: return "addOverloadListener";
    case Op::removePropertyListener: return "removePropertyListener";
    case Op::deviceStop: return "deviceStop";
    case Op::destroyIOProc: return "destroyIOProc";
    case Op::destroyAggregateDevice: return "destroyAggregateDevice";
    case Op::destroyProcessTap: return "destroyProcessTap";
    }
    return "?";
}

FakeBackend::FakeBackend() : ioProc(ioProcHandle()) {}

FakeBackend::FakeBackend(Script script) : script(std::move(script)), ioProc(ioProcHandle()) {}

// Only the script changes. The log, the listeners, the created tap and device and the outputs
// already given carry over, so a test can alter the answers in the middle of a capture.
void FakeBackend::setScript(Script newScript) {
    std::lock_guard lock(mutex);
    script = std::move(newScript);
}

// Returns a copy made under the mutex, so a test can look through it while other threads go on
// adding calls.
std::vector<std::string> FakeBackend::calls() const {
    std::lock_guard lock(mutex);
    return log;
}

void FakeBackend::clearCalls() {
    std::lock_guard lock(mutex);
    log.clear();
}

std::vector<TapDescription> FakeBackend::tapDescriptions() const {
    std::lock_guard lock(mutex);
    return taps;
}

std::vector<AggregateDescription> FakeBackend::aggregateDescriptions() const {
    std::lock_guard lock(mutex);
    return aggregates;
}

// Goes up when a UID read hands out a text and down in releaseText, so 0 means that each text
// handed out has been given back.
int FakeBackend::outstandingTexts() const {
    std::lock_guard lock(mutex);
    return texts;
}

int FakeBackend::registeredListeners() const {
    std::lock_guard lock(mutex);
    return listeners.size();
}

bool FakeBackend::ioProcRegistered() const {
    std::lock_guard lock(mutex);
    return ioProc.registered();
}

bool FakeBackend::running() const {
    std::lock_guard lock(mutex);
    return ioProc.started();
}

// An operation the script does not mention succeeds, so a test lists only the failures it wants.
OSStatus FakeBackend::scripted(Op op) const {
    const auto found = script.statuses.find(op);
    return found == script.statuses.end() ? noErr : found->second;
}

void FakeBackend::record(std::string call) {
    // The entry is in the log before the hook runs, and the hook gets that stored entry. Callers
    // hold the mutex here, so the hook runs under it too. Most callers record before their checks,
    // which leaves refused calls in the log as well.
    log.push_back(std::move(call));
    if (script.onCall)
        script.onCall(log.back());
}

// Hands one buffer list to the registered IO block and returns once the block has finished, or
// returns false if there is no started registration. As it waits with dispatch_sync, calling it
// from the serial queue the block was registered with would deadlock.
bool FakeBackend::deliver(const AudioBufferList* list, const std::function<void()>& inside,
                          const AudioTimeStamp* time) {
    IOProcRegistration::Held held;
    {
        std::lock_guard lock(mutex);
        if (!ioProc.registered() || !ioProc.started())
            return false;
        // Keeps the block and its queue for use after the mutex is let go, when destroyIOProcID
        // may take the registration away on another thread.
        held = ioProc.retain();
    }
    // As Core Audio does: the IO block runs synchronously on the queue it was registered with.
    const AudioDeviceIOBlock block = held.block;
    // The mutex is not held while `inside` and the IO block run, so both may lead to calls that
    // lock it, such as a stop during a delivery. It is taken again only for the log entry, which
    // therefore comes after whatever those two logged.
    dispatch_sync(held.queue, ^{
        if (inside)
            inside();
        block(nullptr, list, time, nullptr, nullptr);
        std::lock_guard lock(mutex);
        if (script.logDeliveries)
            record("ioBlockReturned");
    });
    // If the IO proc was destroyed during the delivery, this can be the last hold on the block, so
    // it is let go without the mutex, as in destroyIOProcID.
    IOProcRegistration::release(held);
    return true;
}

int FakeBackend::fireListeners(AudioObjectID object, AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope) {
    std::lock_guard lock(mutex);
    return listeners.fire(object, selector, scope);
}

int FakeBackend::listenersOn(AudioObjectID object, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope) const {
    std::lock_guard lock(mutex);
    return listeners.count(object, selector, scope);
}

void FakeBackend::setDeviceRunning(UInt32 running) {
    std::lock_guard lock(mutex);
    script.deviceRunning = running;
}

void FakeBackend::setOthersPlaying(bool playing) {
    std::lock_guard lock(mutex);
    script.othersPlaying(playing);
}

OSStatus FakeBackend::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* outData) {
    std::lock_guard lock(mutex);
    record(withArgs("getPropertyData", {std::to_string(object), fourCharText(address->mSelector)}));
    return readProperty(object, *address, qualifierSize, qualifier, ioDataSize, outData);
}

// The lists: the output device's streams, the process objects, a process's devices.
OSStatus FakeBackend::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          UInt32 qualifierSize, const void* qualifier, UInt32* outDataSize) {
    std::lock_guard lock(mutex);
    record(withArgs("getPropertyDataSize", {std::to_string(object), fourCharText(address->mSelector)}));
    // Looked up after record(), so the answer reflects the state after the script's hook has run.
    const std::optional<Op> op = operation(object, address->mSelector, false);
    if (!op || (op != Op::readOutputStreams && op != Op::readProcessList && op != Op::readProcessDevices))
        return kAudioHardwareUnknownPropertyError;
    if (qualifierSize != 0 || qualifier != nullptr)
        return kAudioHardwareIllegalOperationError;
    if (address->mScope != scopeOf(*op) || address->mElement != kAudioObjectPropertyElementMain)
        return kAudioHardwareUnknownPropertyError;
    // The script's status comes after the checks on the request, so a scripted failure does not
    // hide a wrong scope or qualifier.
    if (const OSStatus status = scripted(*op); status != noErr)
        return status;
    // The process(object) used below cannot be null: readProcessDevices is the operation only if
    // target() found that process, and the mutex has been held since.
    std::size_t count = 0;
    if (op == Op::readOutputStreams)
        count = script.outputStreams.size();
    else if (op == Op::readProcessList)
        count = script.processes.size();
    else
        count = process(object)->outputDevices.size();
    *outDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return noErr;
}

// Refuses what capture never asks for: a qualifier but for a pid to translate, a scope other than
// the property's (output for the lists that have scopes, global otherwise), an element other than
// the main one, a property of another object, a buffer of any size but the property's own (a
// list's may be shorter).
OSStatus FakeBackend::readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* outData) {
    const std::optional<Op> op = operation(object, address.mSelector, false);
    if (!op) {
        // Tells a wrong object from a wrong selector. Reading the tap's format after the tap is
        // destroyed gives the bad object error, while a selector in no row gives the unknown
        // property error. A selector that can only be listened to, such as the overload one, also
        // counts as known here.
        const bool knownSelector =
            std::any_of(std::begin(knownProperties), std::end(knownProperties),
                        [&](const KnownProperty& p) { return p.selector == address.mSelector; });
        return knownSelector ? kAudioHardwareBadObjectError : kAudioHardwareUnknownPropertyError;
    }
    // Translating a pid needs a qualifier of exactly pid_t's size and a non-null pointer; the
    // other reads need size 0 and a null pointer, both at once.
    if (op == Op::readProcessObject ? qualifierSize != sizeof(pid_t) || qualifier == nullptr
                                    : qualifierSize != 0 || qualifier != nullptr)
        return kAudioHardwareIllegalOperationError;
    if (address.mScope != scopeOf(*op) || address.mElement != kAudioObjectPropertyElementMain)
        return kAudioHardwareUnknownPropertyError;
    switch (*op) {
    case Op::readDefaultOutput: {
        if (const OSStatus status = scripted(*op); status != noErr)
            return status;
        // Lets the default output change around the moment capture starts to watch it. With 50 as
        // defaultOutput and 60 as defaultOutputOnceWatched, reads give 50 until the listener has
        // been added and 60 from then on. Removing the listener does not turn this back.
        const AudioObjectID output = outputWatched && script.defaultOutputOnceWatched != kAudioObjectUnknown
                                         ? script.defaultOutputOnceWatched
                                         : script.defaultOutput;
        // Remembers the answer so that target() accepts later calls on it. A device given through
        // defaultOutputOnceWatched is known as an output device only by this list.
        if (std::find(outputsGiven.begin(), outputsGiven.end(), output) == outputsGiven.end())
            outputsGiven.push_back(output);
        return copyValue(output, ioDataSize, outData);
    }
    case Op::readOutputUID: {
        if (object == kAudioObjectUnknown)
            return kAudioHardwareBadObjectError;
        if (*ioDataSize != sizeof(AudioText))
            return kAudioHardwareBadPropertySizeError;
        // With failedCallsWriteOut set, a failing read still hands out a text and counts it, which
        // lets a test see whether the caller gives it back after an error. Without that flag a
        // failure leaves the buffer alone.
        const OSStatus status = scripted(*op);
        if (status != noErr && !script.failedCallsWriteOut)
            return status;
        AudioText text = nullptr;
        // With no scripted UID, the read can still succeed and hand over a null text, which is not
        // counted.
        if (script.outputUID) {
            text = reinterpret_cast<AudioText>(new std::string(*script.outputUID));
            ++texts;
        }
        std::memcpy(outData, &text, sizeof text);
        return status;
    }
    default: break;
    }
    // Object 0 can get this far when the script's default output is kAudioObjectUnknown, since
    // target() then takes it for an output device.
    if (*op != Op::readProcessObject && object == kAudioObjectUnknown)
        return kAudioHardwareBadObjectError;
    if (const OSStatus status = scripted(*op); status != noErr)
        return status;
    switch (*op) {
    case Op::readTapFormat: return copyValue(script.tapFormat, ioDataSize, outData);
    case Op::readDeviceIsAlive: return copyValue(script.deviceAlive, ioDataSize, outData);
    case Op::readDeviceIsRunning: return copyValue(script.deviceRunning, ioDataSize, outData);
    case Op::readNominalRate: return copyValue(script.nominalRate, ioDataSize, outData);
    case Op::readOutputRate: return copyValue(script.outputRate, ioDataSize, outData);
    case Op::readOutputStreams: return copyList(script.outputStreams, ioDataSize, outData);
    case Op::readOutputAlive: return copyValue(script.outputAlive, ioDataSize, outData);
    case Op::readOutputRunning: return copyValue(script.outputRunning, ioDataSize, outData);
    case Op::readProcessList: {
        std::vector<AudioObjectID> objects;
        for (const auto& process : script.processes)
            objects.push_back(process.object);
        return copyList(objects, ioDataSize, outData);
    }
    case Op::readProcessObject: {
        // An unknown pid is no error: it has no object.
        pid_t pid;
        // Copied out because the qualifier is an untyped pointer with no promise of alignment.
        std::memcpy(&pid, qualifier, sizeof pid);
        AudioObjectID found = kAudioObjectUnknown;
        // The search runs to the end, so if two scripted processes share a pid, the last one is
        // the answer.
        for (const auto& process : script.processes)
            if (process.pid == pid)
                found = process.object;
        return copyValue(found, ioDataSize, outData);
    }
    // The process is there: the operation was found through target(), which looked it up under
    // this same lock.
    case Op::readProcessRunningOutput: return copyValue(process(object)->runningOutput, ioDataSize, outData);
    case Op::readProcessDevices: return copyList(process(object)->outputDevices, ioDataSize, outData);
    default: return kAudioHardwareUnknownPropertyError;
    }
}

// Only the notification run loop can be set, to null, on the system object.
OSStatus FakeBackend::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
    std::lock_guard lock(mutex);
    record(withArgs("setPropertyData", {std::to_string(object), fourCharText(address->mSelector)}));
    if (object != kAudioObjectSystemObject || address->mSelector != kAudioHardwarePropertyRunLoop)
        return kAudioHardwareUnknownPropertyError;
    if (qualifierSize != 0 || qualifier != nullptr || dataSize != sizeof(CFRunLoopRef))
        return kAudioHardwareBadPropertySizeError;
    CFRunLoopRef runLoop;
    std::memcpy(&runLoop, data, sizeof runLoop);
    // Null asks Core Audio to run its notifications on a thread of its own instead of a run loop
    // of the program.
    if (runLoop != nullptr)
        return kAudioHardwareIllegalOperationError;
    return scripted(Op::setRunLoop);
}

// An AudioText from this fake is really a pointer to a std::string made by the UID read, so only
// such a text, not null and not yet released, may be passed.
std::string FakeBackend::textToUTF8(AudioText text) { return *reinterpret_cast<const std::string*>(text); }

// Expects a text from the UID read, once for each: a second release would delete the string twice
// and put the count off.
void FakeBackend::releaseText(AudioText text) {
    std::lock_guard lock(mutex);
    delete reinterpret_cast<const std::string*>(text);
    --texts;
}

OSStatus FakeBackend::createProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
    std::lock_guard lock(mutex);
    record("createProcessTap");
    // Kept before the status is known, so descriptions of failed attempts are in the list too.
    taps.push_back(description);
    const OSStatus status = scripted(Op::createProcessTap);
    // With failedCallsWriteOut the ID is written and remembered although an error is returned, so
    // the tap then counts as existing until it is destroyed.
    if (status == noErr || script.failedCallsWriteOut) {
        *outTapID = script.tapID;
        tapCreated = script.tapID;
    }
    return status;
}

OSStatus FakeBackend::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(mutex);
    record(withArgs("destroyProcessTap", {std::to_string(tapID)}));
    // The tap is forgotten even when the script makes the destroy call fail, and from then on
    // target() no longer takes its ID for a tap.
    if (tapID == tapCreated)
        tapCreated = kAudioObjectUnknown;
    return scripted(Op::destroyProcessTap);
}

OSStatus FakeBackend::createAggregateDevice(const AggregateDescription& description, AudioObjectID* outDeviceID) {
    std::lock_guard lock(mutex);
    record("createAggregateDevice");
    aggregates.push_back(description);
    const OSStatus status = scripted(Op::createAggregateDevice);
    // Follows the same rule as the tap: a failed creation can still leave an ID behind, and reads
    // on that ID then work as on a live device.
    if (status == noErr || script.failedCallsWriteOut) {
        *outDeviceID = script.deviceID;
        deviceCreated = script.deviceID;
    }
    return status;
}

OSStatus FakeBackend::destroyAggregateDevice(AudioObjectID deviceID) {
    std::lock_guard lock(mutex);
    record(withArgs("destroyAggregateDevice", {std::to_string(deviceID)}));
    // Another ID is logged and gets the scripted status, but leaves the current device in place.
    if (deviceID == deviceCreated)
        deviceCreated = kAudioObjectUnknown;
    return scripted(Op::destroyAggregateDevice);
}

OSStatus FakeBackend::createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                              dispatch_queue_t queue, AudioDeviceIOBlock block) {
    std::lock_guard lock(mutex);
    record(withArgs("createIOProcIDWithBlock", {std::to_string(device)}));
    const OSStatus status = scripted(Op::createIOProc);
    // On failure nothing is registered, so deliver() does not gain a block, yet the caller may
    // find a handle in its variable if the script asks for that.
    if (status != noErr) {
        if (script.failedCallsWriteOut)
            *outIOProcID = ioProc.handle();
        return status;
    }
    ioProc.set(queue, block);
    *outIOProcID = ioProc.handle();
    return noErr;
}

OSStatus FakeBackend::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    IOProcRegistration::Held released;
    OSStatus status;
    {
        std::lock_guard lock(mutex);
        record(procCall("destroyIOProcID", device, ioProcID, ioProc.handle()));
        if (ioProcID != ioProc.handle())
            return kAudioHardwareBadObjectError;
        status = scripted(Op::destroyIOProc);
        // The registration is taken out whatever the scripted status is, so no delivery can begin
        // after this call even if it reports a failure.
        released = ioProc.take();
    }
    // Outside the lock: the block's captures (the writer) may be freed here.
    IOProcRegistration::release(released);
    return status;
}

OSStatus FakeBackend::deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    std::lock_guard lock(mutex);
    record(procCall("deviceStart", device, ioProcID, ioProc.handle()));
    if (ioProcID != ioProc.handle())
        return kAudioHardwareBadObjectError;
    // A scripted failure leaves the proc not started, and deliver() keeps returning false.
    const OSStatus status = scripted(Op::deviceStart);
    if (status == noErr)
        ioProc.setStarted(true);
    return status;
}

OSStatus FakeBackend::deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    std::lock_guard lock(mutex);
    record(procCall("deviceStop", device, ioProcID, ioProc.handle()));
    if (ioProcID != ioProc.handle())
        return kAudioHardwareBadObjectError;
    // Stopped before the scripted status is looked up: deliveries end even when the stop reports
    // an error. Only new ones are refused; a delivery already running is not waited for.
    ioProc.setStarted(false);
    return scripted(Op::deviceStop);
}

OSStatus FakeBackend::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                               dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
    std::lock_guard lock(mutex);
    record(withArgs("addPropertyListenerBlock", {std::to_string(object), fourCharText(address->mSelector)}));
    const std::optional<Op> op = operation(object, address->mSelector, true);
    const OSStatus status = op ? scripted(*op) : noErr;
    // A scripted failure keeps the listener out of the registry, so there is nothing to fire or
    // remove later. Only a successful registration for the default output switches its reads to
    // defaultOutputOnceWatched.
    if (status == noErr) {
        listeners.add(object, *address, queue, listener);
        if (op == Op::addOutputListener)
            outputWatched = true;
    }
    return status;
}

OSStatus FakeBackend::removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
    std::lock_guard lock(mutex);
    // Removal comes before the log entry because its result decides whether the entry is marked
    // unmatched. A listener that matched is gone even if the script then makes the call report a
    // failure.
    if (listeners.remove(object, *address, queue, listener)) {
        record(withArgs("removePropertyListenerBlock", {std::to_string(object), fourCharText(address->mSelector)}));
        return scripted(Op::removePropertyListener);
    }
    // Core Audio matches on the very block that was added; anything else removes nothing.
    record(withArgs("removePropertyListenerBlock",
                    {std::to_string(object), fourCharText(address->mSelector), "unmatched"}));
    return kAudioHardwareIllegalOperationError;
}

}  // namespace quillcast
