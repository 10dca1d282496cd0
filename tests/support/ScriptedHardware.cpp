// systemAudioHardware() for the test build of the executable, quillcast-capture-test: the fake
// back end, scripted from the environment so that process-level tests can steer a real run. The
// product reads no environment; only this file does.
//
// QC_FAKE holds words separated by spaces (an empty or absent script is a healthy device):
//   fail=CODE:STATUS  the set-up call behind failure code CODE returns STATUS; CODE is one of
//                     default_output output_uid create_tap tap_format create_aggregate create_io
//                     start_io watch_output watch_format, or one of the output device's watches:
//                     output_rate output_streams (the reads of its rate and stream list before
//                     their listeners) watch_output_rate watch_output_streams watch_output_alive
//                     (the listeners' installs)
//   throw=CODE        that call throws an error that is not a CaptureFailure
//   slow=CODE:MS      that call first sleeps MS milliseconds (to queue causes behind start-up);
//                     slow=hardware:MS delays the making of the capture object instead, which
//                     comes before the signal set-up
//   uid=none          the UID read succeeds but yields no text
//   rate=HZ bits=N flags=N channels=N format=XXXX
//                     the tap format; default 48000 Hz, 32-bit float ('lpcm', flags 9), mono
//   audio=N           while running, deliver N interleaved sample frames every 10 ms (default
//                     480; 0: none), each stamped with its host time and sample time from the
//                     fake's own schedule (the k-th 10 ms since the fake was made; the frames the
//                     device's clock has run since the first delivery), so that the rate at which
//                     frames arrive is N * 100 a second however loaded the machine is
//   start=MS          the first delivery comes MS milliseconds after start-up; before it the IO
//                     block is never called
//   stall=MS          deliveries stop MS milliseconds after start-up
//   pause=FROM:MS     no delivery for MS milliseconds from FROM on; the next delivery's input time
//                     is MS later, as on a device whose clock ran on
//   others=playing    another process plays to the output device (which then runs somewhere);
//   others=playing:FROM  the same from FROM milliseconds after start-up on;
//   others=idle       nothing else plays (the default)
//   goin=0            the aggregate device reads as not running ('goin' 0) while nothing is
//                     delivered; it reads 1 by default
//   notices are posted in global scope (the stream list's too: a listener must hear it there)
//   change=output:MS, change=format:MS, change=rate:MS, change=alive:MS, change=restart:MS,
//   change=outputrate:MS, change=outputstreams:MS, change=outputalive:MS
//                     MS milliseconds after start-up, change that value (another default output,
//                     another tap rate, another aggregate-device rate, a dead aggregate device, a
//                     restarted audio service; the output device's rate, a second output stream,
//                     the output device's end) and fire its listener
//   notice=output:MS, notice=outputrate:MS
//                     the same notice with the value unchanged
// A malformed script ends the process with status 2; its message goes to descriptor 2, which by
// then points at /dev/null (standard error is the report's), so the status is what tells.
#include "FailureReport.h"
#include "FakeBackend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillcast {
namespace {

using Op = FakeBackend::Op;

const std::map<std::string, Op> setUpCalls = {
    {failure::defaultOutput, Op::readDefaultOutput},
    {failure::outputUID, Op::readOutputUID},
    {failure::createTap, Op::createProcessTap},
    {failure::tapFormat, Op::readTapFormat},
    {failure::createAggregate, Op::createAggregateDevice},
    {failure::createIO, Op::createIOProc},
    {failure::startIO, Op::deviceStart},
    {failure::watchOutput, Op::addOutputListener},
    {failure::watchFormat, Op::addFormatListener},
    {"output_rate", Op::readOutputRate},
    {"output_streams", Op::readOutputStreams},
    {"watch_output_rate", Op::addOutputRateListener},
    {"watch_output_streams", Op::addOutputStreamsListener},
    {"watch_output_alive", Op::addOutputAliveListener},
};

[[noreturn]] void badScript(const std::string& word) {
    std::fprintf(stderr, "QC_FAKE: cannot use '%s'\n", word.c_str());
    std::exit(2);
}

Op setUpCall(const std::string& code, const std::string& word) {
    const auto found = setUpCalls.find(code);
    if (found == setUpCalls.end())
        badScript(word);
    return found->second;
}

long number(const std::string& text, const std::string& word) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used, 0);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {}
    badScript(word);
}

// The fake, with what it cannot do by itself: throwing and slow calls. Everything else passes
// straight through.
class ScriptedHardware final : public AudioHardware {
public:
    FakeBackend fake;
    std::map<Op, long> slowMilliseconds;
    std::optional<Op> throwing;

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioDataSize, void* outData) override {
        before(fake.readOf(object, address->mSelector));
        return fake.getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData);
    }
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32* outDataSize) override {
        return fake.getPropertyDataSize(object, address, qualifierSize, qualifier, outDataSize);
    }
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data) override {
        return fake.setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    }
    std::string textToUTF8(AudioText text) override { return fake.textToUTF8(text); }
    void releaseText(AudioText text) override { fake.releaseText(text); }
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) override {
        before(Op::createProcessTap);
        return fake.createProcessTap(description, outTapID);
    }
    OSStatus destroyProcessTap(AudioObjectID tapID) override { return fake.destroyProcessTap(tapID); }
    OSStatus createAggregateDevice(const AggregateDescription& description, AudioObjectID* outDeviceID) override {
        before(Op::createAggregateDevice);
        return fake.createAggregateDevice(description, outDeviceID);
    }
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override { return fake.destroyAggregateDevice(deviceID); }
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device, dispatch_queue_t queue,
                                     AudioDeviceIOBlock block) override {
        before(Op::createIOProc);
        return fake.createIOProcIDWithBlock(outIOProcID, device, queue, block);
    }
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        return fake.destroyIOProcID(device, ioProcID);
    }
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        before(Op::deviceStart);
        return fake.deviceStart(device, ioProcID);
    }
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        return fake.deviceStop(device, ioProcID);
    }
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        before(fake.listenerOf(object, address->mSelector));
        return fake.addPropertyListenerBlock(object, address, queue, listener);
    }
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        return fake.removePropertyListenerBlock(object, address, queue, listener);
    }

private:
    void before(std::optional<Op> op) {
        if (!op)
            return;
        if (const auto slow = slowMilliseconds.find(*op); slow != slowMilliseconds.end())
            std::this_thread::sleep_for(std::chrono::milliseconds(slow->second));
        if (throwing == op)
            throw std::runtime_error(FakeBackend::name(*op));
    }
};

struct Run {
    ScriptedHardware hardware;
    long sampleFrames = 480;
    long startAfter = 0;
    std::optional<long> stallAfter;
    long pauseFrom = 0, pauseFor = 0;
    std::optional<long> othersFrom;
    UInt32 runningWhileQuiet = 1;
    std::optional<AudioObjectPropertySelector> change;
    AudioObjectID changeObject = kAudioObjectSystemObject;
    long changeAfter = 0;
    std::string changeKind;             // empty: a notice that changes nothing
    FakeBackend::Script changedValues;  // the script from the change on: the same but for that value
    long madeAfter = 0;

    std::vector<float> samples;
    AudioBufferList list{};
    long ticks = 0;          // 10 ms steps of the schedule done
    UInt64 origin = 0;       // host time of step 0
    bool delivered = false;  // the first delivery has been made: the device's clock runs
    Float64 sampleTime = 0;
    dispatch_source_t clock = nullptr;  // held, so the process keeps a reference to it
};

void parse(const char* script, Run& run) {
    FakeBackend::Script fake;
    std::istringstream words(script ? script : "");
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos)
            badScript(word);
        const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
        const auto colon = value.find(':');
        const std::string head = value.substr(0, colon);
        const std::string tail = colon == std::string::npos ? "" : value.substr(colon + 1);
        if (key == "fail" && colon != std::string::npos)
            fake.statuses[setUpCall(head, word)] = static_cast<OSStatus>(number(tail, word));
        else if (key == "throw")
            run.hardware.throwing = setUpCall(value, word);
        else if (key == "slow" && head == "hardware" && colon != std::string::npos)
            run.madeAfter = number(tail, word);
        else if (key == "slow" && colon != std::string::npos)
            run.hardware.slowMilliseconds[setUpCall(head, word)] = number(tail, word);
        else if (key == "uid" && value == "none")
            fake.outputUID = std::nullopt;
        else if (key == "rate")
            try {
                fake.tapFormat.mSampleRate = std::stod(value);
            } catch (const std::exception&) {
                badScript(word);
            }
        else if (key == "bits")
            fake.tapFormat.mBitsPerChannel = static_cast<UInt32>(number(value, word));
        else if (key == "flags")
            fake.tapFormat.mFormatFlags = static_cast<UInt32>(number(value, word));
        else if (key == "channels")
            fake.tapFormat.mChannelsPerFrame = static_cast<UInt32>(number(value, word));
        else if (key == "format" && value.size() == 4)
            fake.tapFormat.mFormatID = fourCharCode({value[0], value[1], value[2], value[3], '\0'});
        else if (key == "audio")
            run.sampleFrames = number(value, word);
        else if (key == "stall")
            run.stallAfter = number(value, word);
        else if (key == "start")
            run.startAfter = number(value, word);
        else if (key == "pause" && colon != std::string::npos) {
            run.pauseFrom = number(head, word);
            run.pauseFor = number(tail, word);
        } else if (key == "others" && value == "idle")
            run.othersFrom.reset();
        else if (key == "others" && head == "playing")
            run.othersFrom = colon == std::string::npos ? 0 : number(tail, word);
        else if (key == "goin" && (value == "0" || value == "1"))
            run.runningWhileQuiet = value == "1" ? 1 : 0;
        else if ((key == "change" || key == "notice") && colon != std::string::npos) {
            static const std::map<std::string, AudioObjectPropertySelector> watches = {
                {"output", kAudioHardwarePropertyDefaultOutputDevice},
                {"format", kTapPropertyFormat},
                {"alive", kAudioDevicePropertyDeviceIsAlive},
                {"restart", kAudioHardwarePropertyServiceRestarted},
                {"rate", kAudioDevicePropertyNominalSampleRate},
                {"outputrate", kAudioDevicePropertyNominalSampleRate},
                {"outputstreams", kAudioDevicePropertyStreams},
                {"outputalive", kAudioDevicePropertyDeviceIsAlive},
            };
            const auto watch = watches.find(head);
            if (watch == watches.end() || (key == "notice" && head != "output" && head != "outputrate"))
                badScript(word);
            run.change = watch->second;
            run.changeObject = head == "format"                                 ? fake.tapID
                               : head == "alive" || head == "rate"              ? fake.deviceID
                               : head.starts_with("output") && head != "output" ? fake.defaultOutput
                                                                                : kAudioObjectSystemObject;
            run.changeAfter = number(tail, word);
            run.changeKind = key == "change" ? head : "";
        } else
            badScript(word);
    }
    fake.othersPlaying(run.othersFrom == 0L);
    fake.deviceRunning = run.runningWhileQuiet;
    run.hardware.fake.setScript(fake);
    run.changedValues = fake;
    if (run.changeKind == "output")
        run.changedValues.defaultOutput = fake.defaultOutput + 1;
    else if (run.changeKind == "format")
        run.changedValues.tapFormat.mSampleRate = fake.tapFormat.mSampleRate == 44100 ? 48000 : 44100;
    else if (run.changeKind == "rate")
        run.changedValues.nominalRate = fake.nominalRate == 44100 ? 48000 : 44100;
    else if (run.changeKind == "alive")
        run.changedValues.deviceAlive = 0;
    else if (run.changeKind == "outputrate")  // a headset switched to its call profile
        run.changedValues.outputRate = fake.outputRate == 24000 ? 48000 : 24000;
    else if (run.changeKind == "outputstreams")
        run.changedValues.outputStreams.push_back(fake.outputStreams.back() + 1);
    else if (run.changeKind == "outputalive")
        run.changedValues.outputAlive = 0;

    const long channels = std::max<long>(1, fake.tapFormat.mChannelsPerFrame);
    run.samples.resize(static_cast<std::size_t>(std::max(0L, run.sampleFrames) * channels));
    for (std::size_t i = 0; i < run.samples.size(); ++i)
        run.samples[i] = 0.25f * std::sin(0.0576f * static_cast<float>(i / channels));
    run.list.mNumberBuffers = 1;
    run.list.mBuffers[0] = {static_cast<UInt32>(channels), static_cast<UInt32>(run.samples.size() * sizeof(float)),
                            run.samples.data()};
}

// One 10 ms step of the schedule, at `ms` since the fake was made: a delivery while capture runs
// (the fake ignores it otherwise) from the start until a stall, but for a pause; the aggregate's
// running state; another process starting to play; the change once its time has come and a
// listener is there to hear it.
void step(Run& run, long ms) {
    const bool paused = run.pauseFor > 0 && ms >= run.pauseFrom && ms < run.pauseFrom + run.pauseFor;
    const bool delivering =
        run.sampleFrames > 0 && ms >= run.startAfter && !(run.stallAfter && ms >= *run.stallAfter) && !paused;
    FakeBackend& fake = run.hardware.fake;
    if (run.othersFrom && ms >= *run.othersFrom) {
        fake.setOthersPlaying(true);
        run.changedValues.othersPlaying(true);
        run.othersFrom.reset();
    }
    if (delivering) {
        AudioTimeStamp time{};
        time.mSampleTime = run.sampleTime;
        time.mHostTime = run.origin + AudioConvertNanosToHostTime(UInt64(ms) * 1'000'000);
        time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        const bool made = fake.deliver(&run.list, {}, &time);
        run.delivered = run.delivered || made;
        fake.setDeviceRunning(made ? 1 : run.runningWhileQuiet);
    } else {
        fake.setDeviceRunning(run.runningWhileQuiet);
    }
    if (run.delivered)
        run.sampleTime += Float64(run.sampleFrames);
    if (run.change && ms >= run.changeAfter && fake.registeredListeners() > 0) {
        fake.setScript(run.changedValues);
        if (fake.fireListeners(run.changeObject, *run.change) > 0)
            run.change.reset();
    }
}

// Every 10 ms, or later on a busy machine: each step the schedule owes by now.
void tick(Run& run) {
    const UInt64 due = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime() - run.origin) / 10'000'000;
    for (; UInt64(run.ticks) <= due; ++run.ticks)
        step(run, run.ticks * 10);
}

}  // namespace

AudioHardware& systemAudioHardware() {
    static Run* const run = [] {
        auto* made = new Run;
        parse(std::getenv("QC_FAKE"), *made);
        made->origin = AudioGetCurrentHostTime();
        dispatch_queue_t queue = dispatch_queue_create("app.quillcast.capture.fake-clock", DISPATCH_QUEUE_SERIAL);
        dispatch_source_t timer = made->clock = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
        dispatch_release(queue);  // the source holds it
        dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), 10 * NSEC_PER_MSEC,
                                  NSEC_PER_MSEC);
        dispatch_source_set_event_handler(timer, ^{ tick(*made); });
        dispatch_resume(timer);
        std::this_thread::sleep_for(std::chrono::milliseconds(made->madeAfter));
        return made;
    }();
    return run->hardware;
}

}  // namespace quillcast
