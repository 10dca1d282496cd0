// The capture object over the fake hardware: the start sequence and what it hands the hardware,
// what each failed step leaves for stop, the teardown order, and capture running on the tap
// queue with its failures reported on the (stand-in) main queue.
#include "FailureReport.h"
#include "FrameDecoder.h"
#include "SystemAudioTap.h"
#include "FakeBackend.h"
#include "StdoutPipe.h"

#include <gtest/gtest.h>

#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace quillcast;
using Op = FakeBackend::Op;
using Script = FakeBackend::Script;

namespace {

// Only a safety net against a hang; nothing waits for it to pass.
constexpr std::int64_t kSafetyNet = 10 * std::int64_t(NSEC_PER_SEC);

constexpr OSStatus status(const char (&code)[5]) { return static_cast<OSStatus>(fourCharCode(code)); }

// Marks the queue that stands in for the main queue, so a callback can tell where it runs.
int mainQueueKey;

// The calls of a start that succeeds, in order.
std::vector<std::string> startSequence(const Script& script) {
    const std::string tap = std::to_string(script.tapID);
    const std::string device = std::to_string(script.deviceID);
    const std::string output = std::to_string(script.defaultOutput);
    return {
        "setPropertyData(1,'rnlp')",
        "getPropertyData(1,'dOut')",
        "getPropertyData(" + std::to_string(script.defaultOutput) + ",'uid ')",
        "createProcessTap",
        "getPropertyData(" + tap + ",'tfmt')",
        "createAggregateDevice",
        "createIOProcIDWithBlock(" + device + ")",
        "deviceStart(" + device + ")",
        "addPropertyListenerBlock(1,'dOut')",
        "getPropertyData(1,'dOut')",  // a switch before the listener existed is caught here
        "addPropertyListenerBlock(" + tap + ",'tfmt')",
        "getPropertyData(" + tap + ",'tfmt')",
        "addPropertyListenerBlock(1,'srst')",
        "addPropertyListenerBlock(" + device + ",'livn')",
        "getPropertyData(" + device + ",'nsrt')",
        "addPropertyListenerBlock(" + device + ",'nsrt')",
        "getPropertyData(" + device + ",'nsrt')",  // a change before the listener existed is caught here
        "getPropertyData(" + output + ",'nsrt')",
        "addPropertyListenerBlock(" + output + ",'nsrt')",
        "getPropertyData(" + output + ",'nsrt')",
        "getPropertyDataSize(" + output + ",'stm#')",
        "getPropertyData(" + output + ",'stm#')",
        "addPropertyListenerBlock(" + output + ",'stm#')",
        "getPropertyDataSize(" + output + ",'stm#')",
        "getPropertyData(" + output + ",'stm#')",
        "addPropertyListenerBlock(" + output + ",'livn')",
        "getPropertyData(" + output + ",'livn')",
        "addPropertyListenerBlock(" + device + ",'over')",
    };
}

// What stop does to a capture that started: the reverse of the start sequence.
const std::vector<std::string> kFullTeardown = {
    "removePropertyListenerBlock(42,'over')",
    "removePropertyListenerBlock(40,'livn')",
    "removePropertyListenerBlock(40,'stm#')",
    "removePropertyListenerBlock(40,'nsrt')",
    "removePropertyListenerBlock(42,'nsrt')",
    "removePropertyListenerBlock(42,'livn')",
    "removePropertyListenerBlock(1,'srst')",
    "removePropertyListenerBlock(1,'dOut')",
    "removePropertyListenerBlock(41,'tfmt')",
    "deviceStop(42)",
    "destroyIOProcID(42)",
    "destroyAggregateDevice(42)",
    "destroyProcessTap(41)",
};

struct Report {
    std::string code;
    bool onMainQueue;
};

struct Frame {
    std::uint32_t sampleRate;
    std::uint32_t sequence;
    std::vector<float> samples;
};

// One buffer of interleaved float samples, as the IO block receives it.
struct Delivery {
    std::vector<float> samples;
    AudioBufferList list;

    Delivery(UInt32 channels, std::vector<float> interleaved) : samples(std::move(interleaved)), list{} {
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {channels, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
};

class SystemAudioTapTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // As the process does: a write to a pipe nobody reads fails with EPIPE instead.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        mainQueue = dispatch_queue_create("test.main-stand-in", DISPATCH_QUEUE_SERIAL);
        dispatch_queue_set_specific(mainQueue, &mainQueueKey, &mainQueueKey, nullptr);
        reported = dispatch_semaphore_create(0);
        output.emplace();
    }

    void TearDown() override {
        tap.reset();
        // Reports already posted run before the fixture goes.
        dispatch_sync(mainQueue, ^{});
        restoreOutput();
        dispatch_release(reported);
        dispatch_release(mainQueue);
    }

    // A fresh capture object over the fake, scripted as given.
    SystemAudioTap& makeTap(Script script = {}) {
        tap.reset();
        fake.setScript(std::move(script));
        fake.clearCalls();
        tap = std::make_unique<SystemAudioTap>(fake, mainQueue);
        return *tap;
    }

    // start's failure, or none when capture runs.
    std::optional<CaptureFailure> start() {
        try {
            tap->start(callback());
        } catch (const CaptureFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    FailureCallback callback() {
        return [this](const char* code) {
            {
                std::lock_guard lock(reportMutex);
                reports.push_back({code, dispatch_get_specific(&mainQueueKey) == &mainQueueKey});
            }
            dispatch_semaphore_signal(reported);
        };
    }

    std::optional<Report> nextReport() {
        if (dispatch_semaphore_wait(reported, dispatch_time(DISPATCH_TIME_NOW, kSafetyNet)) != 0)
            return std::nullopt;
        std::lock_guard lock(reportMutex);
        return reports.at(taken++);
    }

    // The next report carries `code` and was made on the (stand-in) main queue.
    void expectNextReport(const char* code) {
        const std::optional<Report> report = nextReport();
        ASSERT_TRUE(report.has_value()) << "no report of " << code;
        EXPECT_EQ(report->code, code);
        EXPECT_TRUE(report->onMainQueue);
    }

    // Every report posted so far, once the stand-in main queue has run them.
    std::size_t reportCount() {
        dispatch_sync(mainQueue, ^{});
        std::lock_guard lock(reportMutex);
        return reports.size();
    }

    // Failures reported while the pipe was in place went into it; they are repeated on
    // standard error.
    void restoreOutput() {
        output.reset();
        const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
            const testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.failed())
                std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                             part.message());
        }
    }

    void closeReader() { output->closeReader(); }

    // The frames written since the last call. Deliveries are synchronous, so whatever they
    // wrote is in the pipe by now.
    std::vector<Frame> readFrames() {
        std::vector<unsigned char> bytes;
        output->read(bytes);
        FrameDecoder decoder;
        std::vector<Frame> frames;
        const bool valid = decoder.feed(bytes.data(), bytes.size(), [&](const DecodedFrame& frame) {
            frames.push_back({frame.sampleRate, frame.sequence, {frame.samples.begin(), frame.samples.end()}});
        });
        EXPECT_TRUE(valid) << FrameDecoder::describe(decoder.error());
        EXPECT_FALSE(decoder.midFrame());
        return frames;
    }

    FakeBackend fake;
    std::unique_ptr<SystemAudioTap> tap;
    dispatch_queue_t mainQueue = nullptr;
    dispatch_semaphore_t reported = nullptr;
    std::mutex reportMutex;
    std::vector<Report> reports;
    std::size_t taken = 0;
    // Descriptor 1 is a pipe for the whole test: the writer switches whatever it finds there to
    // non-blocking mode and writes frames to it.
    std::optional<quillcast::test::StdoutToPipe> output;
};

// ---- Set-up failures: the code and status start raises, and what stop then releases ----

struct SetUpFailureCase {
    const char* name;
    void (*script)(Script&);
    const char* code;
    OSStatus status;
    std::size_t setUpCalls;             // calls of the start sequence made, the failing one included
    std::vector<std::string> teardown;  // the calls of stop that follow, in order
};

const std::vector<std::string> kIOTeardown = {
    "deviceStop(42)",
    "destroyIOProcID(42)",
    "destroyAggregateDevice(42)",
    "destroyProcessTap(41)",
};

// What stop undoes once the first four watches are in place, once the aggregate device's five
// are, and once the output device's rate and then its streams are watched too.
const std::vector<std::string> kWatchesTeardown(kFullTeardown.begin() + 5, kFullTeardown.end());
const std::vector<std::string> kAggregateTeardown(kFullTeardown.begin() + 4, kFullTeardown.end());
const std::vector<std::string> kOutputRateTeardown(kFullTeardown.begin() + 3, kFullTeardown.end());
const std::vector<std::string> kOutputStreamsTeardown(kFullTeardown.begin() + 2, kFullTeardown.end());

// One row per case reads better than one field per line.
// clang-format off
const SetUpFailureCase kSetUpFailures[] = {
    {"DefaultOutput", [](Script& s) { s.statuses[Op::readDefaultOutput] = status("!dev"); },
     failure::defaultOutput, status("!dev"), 2, {}},
    {"OutputUID", [](Script& s) { s.statuses[Op::readOutputUID] = status("who?"); }, failure::outputUID,
     status("who?"), 3, {}},
    {"OutputUIDWrittenDespiteFailure",
     [](Script& s) {
         s.statuses[Op::readOutputUID] = status("who?");
         s.failedCallsWriteOut = true;
     },
     failure::outputUID, status("who?"), 3, {}},
    {"MissingOutputUID", [](Script& s) { s.outputUID.reset(); }, failure::missingOutputUID, -1, 3, {}},
    // No device to ask: the UID query on object 0 decides.
    {"NoDefaultOutput", [](Script& s) { s.defaultOutput = kAudioObjectUnknown; }, failure::outputUID,
     kAudioHardwareBadObjectError, 3, {}},
    {"CreateTap", [](Script& s) { s.statuses[Op::createProcessTap] = status("nope"); }, failure::createTap,
     status("nope"), 4, {}},
    {"CreateTapWroteTapID",
     [](Script& s) {
         s.statuses[Op::createProcessTap] = status("nope");
         s.failedCallsWriteOut = true;
     },
     failure::createTap, status("nope"), 4, {"destroyProcessTap(41)"}},
    {"TapFormat", [](Script& s) { s.statuses[Op::readTapFormat] = status("what"); }, failure::tapFormat,
     status("what"), 5, {"destroyProcessTap(41)"}},
    {"UnsupportedFormat", [](Script& s) { s.tapFormat = FakeBackend::floatFormat(44100.5, 2); },
     failure::unsupportedFormat, -1, 5, {"destroyProcessTap(41)"}},
    {"CreateAggregate", [](Script& s) { s.statuses[Op::createAggregateDevice] = status("!hog"); },
     failure::createAggregate, status("!hog"), 6, {"destroyProcessTap(41)"}},
    {"CreateAggregateWroteDeviceID",
     [](Script& s) {
         s.statuses[Op::createAggregateDevice] = status("!hog");
         s.failedCallsWriteOut = true;
     },
     failure::createAggregate, status("!hog"), 6, {"destroyAggregateDevice(42)", "destroyProcessTap(41)"}},
    {"CreateIO", [](Script& s) { s.statuses[Op::createIOProc] = status("unop"); }, failure::createIO,
     status("unop"), 7, {"destroyAggregateDevice(42)", "destroyProcessTap(41)"}},
    {"CreateIOWroteIOProc",
     [](Script& s) {
         s.statuses[Op::createIOProc] = status("unop");
         s.failedCallsWriteOut = true;
     },
     failure::createIO, status("unop"), 7, kIOTeardown},
    {"StartIO", [](Script& s) { s.statuses[Op::deviceStart] = status("nrdy"); }, failure::startIO,
     status("nrdy"), 8, kIOTeardown},
    {"WatchOutput", [](Script& s) { s.statuses[Op::addOutputListener] = status("!dev"); }, failure::watchOutput,
     status("!dev"), 9, kIOTeardown},
    // The output listener stays until stop; no removal of a format listener that never was.
    {"WatchFormat", [](Script& s) { s.statuses[Op::addFormatListener] = status("!siz"); }, failure::watchFormat,
     status("!siz"), 11,
     {"removePropertyListenerBlock(1,'dOut')", "deviceStop(42)", "destroyIOProcID(42)",
      "destroyAggregateDevice(42)", "destroyProcessTap(41)"}},
    // The two later watches keep the codes of the first two: service with output, device with format.
    {"WatchRestart", [](Script& s) { s.statuses[Op::addRestartListener] = status("!obj"); }, failure::watchOutput,
     status("!obj"), 13,
     {"removePropertyListenerBlock(1,'dOut')", "removePropertyListenerBlock(41,'tfmt')", "deviceStop(42)",
      "destroyIOProcID(42)", "destroyAggregateDevice(42)", "destroyProcessTap(41)"}},
    {"WatchAlive", [](Script& s) { s.statuses[Op::addAliveListener] = status("!dev"); }, failure::watchFormat,
     status("!dev"), 14,
     {"removePropertyListenerBlock(1,'srst')", "removePropertyListenerBlock(1,'dOut')",
      "removePropertyListenerBlock(41,'tfmt')", "deviceStop(42)", "destroyIOProcID(42)",
      "destroyAggregateDevice(42)", "destroyProcessTap(41)"}},
    // The device's rate is watched from what a first read gave: that read failing fails the watch.
    {"RateUnreadable", [](Script& s) { s.statuses[Op::readNominalRate] = status("who?"); }, failure::watchFormat,
     status("who?"), 15, kWatchesTeardown},
    {"WatchRate", [](Script& s) { s.statuses[Op::addRateListener] = status("!dev"); }, failure::watchFormat,
     status("!dev"), 16, kWatchesTeardown},
    // The output device's own values: rate and streams fail as the format's watch, its end as the
    // output's.
    {"OutputRateUnreadable", [](Script& s) { s.statuses[Op::readOutputRate] = status("!obj"); }, failure::watchFormat,
     status("!obj"), 18, kAggregateTeardown},
    {"WatchOutputRate", [](Script& s) { s.statuses[Op::addOutputRateListener] = status("!dev"); },
     failure::watchFormat, status("!dev"), 19, kAggregateTeardown},
    {"OutputStreamsUnreadable", [](Script& s) { s.statuses[Op::readOutputStreams] = status("who?"); },
     failure::watchFormat, status("who?"), 21, kOutputRateTeardown},
    {"WatchOutputStreams", [](Script& s) { s.statuses[Op::addOutputStreamsListener] = status("!siz"); },
     failure::watchFormat, status("!siz"), 23, kOutputRateTeardown},
    {"WatchOutputAlive", [](Script& s) { s.statuses[Op::addOutputAliveListener] = status("nope"); },
     failure::watchOutput, status("nope"), 26, kOutputStreamsTeardown},
};
// clang-format on

void PrintTo(const SetUpFailureCase& row, std::ostream* out) { *out << row.name; }

class SetUpFailure : public SystemAudioTapTest, public testing::WithParamInterface<SetUpFailureCase> {};

TEST_P(SetUpFailure, RaisesItsCodeAndReleasesWhatWasBuilt) {
    const SetUpFailureCase& row = GetParam();
    Script script;
    row.script(script);
    makeTap(script);

    const std::optional<CaptureFailure> failure = start();

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, row.code);
    EXPECT_EQ(failure->status, row.status);
    std::vector<std::string> expected = startSequence(script);
    expected.resize(row.setUpCalls);
    expected.insert(expected.end(), row.teardown.begin(), row.teardown.end());
    EXPECT_EQ(fake.calls(), expected);
    EXPECT_EQ(fake.outstandingTexts(), 0) << "the output UID text was not released";
    EXPECT_EQ(fake.registeredListeners(), 0);
    EXPECT_FALSE(fake.ioProcRegistered());

    fake.clearCalls();
    tap->stop();
    EXPECT_EQ(fake.calls(), std::vector<std::string>{}) << "a second stop found something left";
    EXPECT_EQ(reportCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachStep, SetUpFailure, testing::ValuesIn(kSetUpFailures),
                         [](const testing::TestParamInfo<SetUpFailureCase>& info) { return info.param.name; });

// ---- The tap format start accepts ----

struct FormatCase {
    std::string name;
    AudioStreamBasicDescription format;
    bool accepted;
};

AudioStreamBasicDescription linearPCM(AudioFormatFlags flags, UInt32 bits) {
    AudioStreamBasicDescription format = FakeBackend::floatFormat(48000, 2);
    format.mFormatFlags = flags;
    format.mBitsPerChannel = bits;
    format.mBytesPerFrame = format.mBytesPerPacket = 2 * bits / 8;
    return format;
}

std::vector<FormatCase> formatCases() {
    std::vector<FormatCase> cases;
    for (const double rate : {8000.0, 11025.0, 16000.0, 44100.0, 48000.0, 96000.0, 176400.0, 192000.0}) {
        cases.push_back({std::to_string(int(rate)) + " Hz", FakeBackend::floatFormat(rate, 2), true});
        cases.push_back({std::to_string(int(rate)) + ".5 Hz", FakeBackend::floatFormat(rate + 0.5, 2), false});
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (const auto& [name, rate] : std::initializer_list<std::pair<const char*, double>>{
             {"7999 Hz", 7999},
             {"7999.5 Hz", 7999.5},
             {"192001 Hz", 192001},
             {"48000 Hz and a hair", std::nextafter(48000.0, infinity)},
             {"NaN", nan},
             {"infinite", infinity},
             {"0 Hz", 0},
             {"-48000 Hz", -48000}})
        cases.push_back({name, FakeBackend::floatFormat(rate, 2), false});

    constexpr AudioFormatFlags kFloat = kAudioFormatFlagIsFloat;
    constexpr AudioFormatFlags kInteger = kAudioFormatFlagIsSignedInteger;
    constexpr AudioFormatFlags kBigEndian = kAudioFormatFlagIsBigEndian;
    constexpr AudioFormatFlags kPacked = kAudioFormatFlagIsPacked;
    const struct {
        const char* name;
        AudioFormatFlags flags;
        UInt32 bits;
        bool accepted;
    } layouts[] = {
        {"big-endian float", kFloat | kBigEndian | kPacked, 32, false},
        {"16-bit integer", kInteger | kPacked, 16, false},
        {"32-bit integer", kInteger | kPacked, 32, false},
        {"big-endian 32-bit integer", kInteger | kBigEndian | kPacked, 32, false},
        {"64-bit float", kFloat | kPacked, 64, false},
        {"float without its flag", kPacked, 32, false},
        // Bits other than float and big-endian are ignored.
        {"float, every other flag bit set", kFloat | ~(kFloat | kBigEndian), 32, true},
    };
    for (const auto& layout : layouts)
        cases.push_back({layout.name, linearPCM(layout.flags, layout.bits), layout.accepted});
    AudioStreamBasicDescription notPCM = FakeBackend::floatFormat(48000, 2);
    notPCM.mFormatID = fourCharCode("aac ");
    cases.push_back({"not linear PCM", notPCM, false});

    // Channel count and layout are not examined.
    for (const UInt32 channels : {0u, 1u, 2u, 6u, 64u, 200u})
        cases.push_back({std::to_string(channels) + " channels", FakeBackend::floatFormat(48000, channels), true});
    AudioStreamBasicDescription planar = FakeBackend::floatFormat(48000, 2);
    planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    planar.mBytesPerFrame = planar.mBytesPerPacket = 4;
    cases.push_back({"non-interleaved", planar, true});
    return cases;
}

TEST_F(SystemAudioTapTest, AcceptsWhole32BitFloatRatesFrom8000To192000Only) {
    const Delivery delivery(1, {0.5f});
    for (const FormatCase& row : formatCases()) {
        SCOPED_TRACE(row.name);
        Script script;
        script.tapFormat = row.format;
        makeTap(script);

        const std::optional<CaptureFailure> failure = start();

        if (!row.accepted) {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->code, failure::unsupportedFormat);
            EXPECT_EQ(failure->status, -1);
            continue;
        }
        ASSERT_FALSE(failure.has_value()) << failure->code;
        // The accepted rate reaches the writer as a whole number.
        ASSERT_TRUE(fake.deliver(&delivery.list));
        const std::vector<Frame> frames = readFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].sampleRate, static_cast<std::uint32_t>(row.format.mSampleRate));
    }
}

// ---- What start hands the hardware ----

bool isUUIDText(const std::string& text) {
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    return std::regex_match(text, uuid);
}

TEST_F(SystemAudioTapTest, DescribesAPrivateMonoTapInsideAPrivateAggregateDevice) {
    Script script;
    script.outputUID = "Speakers:7";
    std::vector<std::string> tapUUIDs;
    std::vector<std::string> deviceUIDs;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        makeTap(script);
        ASSERT_FALSE(start().has_value());
        EXPECT_EQ(fake.calls(), startSequence(script));
        EXPECT_EQ(fake.outstandingTexts(), 0) << "the output UID text was not released";

        const TapDescription tapDescription = fake.tapDescriptions().back();
        EXPECT_TRUE(isUUIDText(tapDescription.uuid)) << tapDescription.uuid;
        EXPECT_EQ(tapDescription.name, "Quillcast System Audio");
        EXPECT_TRUE(tapDescription.processes.empty());
        EXPECT_TRUE(tapDescription.exclusive);
        EXPECT_TRUE(tapDescription.isPrivate);
        EXPECT_TRUE(tapDescription.mixdown);
        EXPECT_TRUE(tapDescription.mono);
        EXPECT_EQ(tapDescription.muteBehavior, 0);
        EXPECT_EQ(tapDescription.deviceUID, "Speakers:7");
        EXPECT_EQ(tapDescription.stream, 0);

        const AggregateDescription aggregate = fake.aggregateDescriptions().back();
        EXPECT_EQ(aggregate.name, "Quillcast Audio Capture");
        EXPECT_TRUE(isUUIDText(aggregate.uid)) << aggregate.uid;
        EXPECT_NE(aggregate.uid, tapDescription.uuid);
        EXPECT_TRUE(aggregate.isPrivate);
        EXPECT_FALSE(aggregate.isStacked);
        EXPECT_TRUE(aggregate.subDevices.empty());
        EXPECT_TRUE(aggregate.tapAutoStart);
        ASSERT_EQ(aggregate.taps.size(), 1u);
        EXPECT_EQ(aggregate.taps[0].uid, tapDescription.uuid);
        EXPECT_TRUE(aggregate.taps[0].driftCompensation);

        tapUUIDs.push_back(tapDescription.uuid);
        deviceUIDs.push_back(aggregate.uid);
    }
    EXPECT_NE(tapUUIDs[0], tapUUIDs[1]);
    EXPECT_NE(deviceUIDs[0], deviceUIDs[1]);
}

// ---- Teardown ----

TEST_F(SystemAudioTapTest, StopOnAFreshObjectMakesNoCall) {
    makeTap();
    tap->stop();
    tap->stop();
    tap.reset();
    EXPECT_EQ(fake.calls(), std::vector<std::string>{});
}

struct TeardownCase {
    const char* name;
    std::map<Op, OSStatus> statuses;
};

TEST_F(SystemAudioTapTest, StopReleasesEverythingInReverseOrderWhateverTheCallsReturn) {
    const TeardownCase cases[] = {
        {"every call succeeds", {}},
        {"every call fails",
         {{Op::removePropertyListener, status("!obj")},
          {Op::deviceStop, status("stop")},
          {Op::destroyIOProc, status("!obj")},
          {Op::destroyAggregateDevice, status("!dev")},
          {Op::destroyProcessTap, status("what")}}},
    };
    for (const TeardownCase& row : cases) {
        SCOPED_TRACE(row.name);
        Script script;
        makeTap(script);
        ASSERT_FALSE(start().has_value());
        script.statuses = row.statuses;
        fake.setScript(script);
        fake.clearCalls();

        tap->stop();
        // A removal that passed anything but the registered listener shows as "unmatched".
        EXPECT_EQ(fake.calls(), kFullTeardown);
        EXPECT_EQ(fake.registeredListeners(), 0);
        EXPECT_FALSE(fake.ioProcRegistered());

        fake.clearCalls();
        tap->stop();
        EXPECT_EQ(fake.calls(), std::vector<std::string>{});
    }
}

// ---- Capture running ----

TEST_F(SystemAudioTapTest, DeliveriesOnTheTapQueueBecomeFramesOnStandardOutput) {
    Script script;
    script.tapFormat = FakeBackend::floatFormat(44100, 2);
    makeTap(script);
    ASSERT_FALSE(start().has_value());

    const Delivery first(2, {1.0f, 0.5f, -0.5f, 0.25f, 0.25f, 0.25f});
    const Delivery second(2, {-1.0f, -1.0f});
    std::string label;
    ASSERT_TRUE(fake.deliver(&first.list, [&] { label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL); }));
    ASSERT_TRUE(fake.deliver(&second.list));
    EXPECT_EQ(label, kTapQueueLabel);

    const std::vector<Frame> frames = readFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].sampleRate, 44100u);
    EXPECT_EQ(frames[0].sequence, 0u);
    EXPECT_EQ(frames[0].samples, (std::vector<float>{0.75f, -0.125f, 0.25f}));
    EXPECT_EQ(frames[1].sequence, 1u);
    EXPECT_EQ(frames[1].samples, (std::vector<float>{-1.0f}));
    EXPECT_EQ(reportCount(), 0u);
}

// A jump of the input time uses sequence numbers only after an overload notice since the delivery
// before: a device that paused because nothing played lost nothing.
TEST_F(SystemAudioTapTest, AJumpIsLostAudioOnlyAfterAnOverloadNotice) {
    Script script;
    makeTap(script);
    ASSERT_FALSE(start().has_value());
    const Delivery delivery(1, std::vector<float>(100, 0.5f));
    const auto deliverAt = [&](double sampleTime) {
        AudioTimeStamp time{};
        time.mSampleTime = sampleTime;
        time.mFlags = kAudioTimeStampSampleTimeValid;
        ASSERT_TRUE(fake.deliver(&delivery.list, {}, &time));
    };
    deliverAt(0);
    deliverAt(100'000);  // a paused device: no sign
    ASSERT_EQ(fake.fireListeners(42, kAudioDeviceProcessorOverload), 1);
    dispatch_sync(mainQueue, ^{});
    deliverAt(100'400);  // 300 frames missed by an overrun: 3 chunks of 100
    deliverAt(100'600);  // the notice counts once
    std::vector<std::uint32_t> sequences;
    for (const Frame& frame : readFrames())
        sequences.push_back(frame.sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 5, 6}));
    EXPECT_EQ(fake.listenersOn(42, kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeWildcard), 1);
}

// ---- Watching for changes ----

TEST_F(SystemAudioTapTest, RunLoopIsSetFirstAndItsRefusalChangesNothing) {
    for (const OSStatus refusal : {OSStatus(noErr), status("who?"), status("nope")}) {
        SCOPED_TRACE(refusal);
        Script script;
        script.statuses[Op::setRunLoop] = refusal;
        makeTap(script);

        ASSERT_FALSE(start().has_value());
        EXPECT_EQ(fake.calls(), startSequence(script));
        EXPECT_EQ(reportCount(), 0u);
    }
}

// A notice is a change only when a fresh read says so; a read that fails says so too.
struct NoticeCase {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    void (*change)(Script&);  // applied to what the fake reports before the notice
    bool reported;
};

// One row per case reads better than one field per line.
// clang-format off
const NoticeCase kNotices[] = {
    {"output repeated", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, [](Script&) {}, false},
    {"output switched", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
     [](Script& s) { s.defaultOutput = 77; }, true},
    {"output unreadable", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
     [](Script& s) { s.statuses[Op::readDefaultOutput] = status("!obj"); }, true},
    {"format repeated", 41, kTapPropertyFormat, [](Script&) {}, false},
    {"format rate", 41, kTapPropertyFormat, [](Script& s) { s.tapFormat.mSampleRate = 44100; }, true},
    {"format channels", 41, kTapPropertyFormat, [](Script& s) { s.tapFormat = FakeBackend::floatFormat(48000, 2); },
     true},
    {"format unreadable", 41, kTapPropertyFormat, [](Script& s) { s.statuses[Op::readTapFormat] = status("!obj"); },
     true},
    {"device alive", 42, kAudioDevicePropertyDeviceIsAlive, [](Script&) {}, false},
    {"device dead", 42, kAudioDevicePropertyDeviceIsAlive, [](Script& s) { s.deviceAlive = 0; }, true},
    {"device unreadable", 42, kAudioDevicePropertyDeviceIsAlive,
     [](Script& s) { s.statuses[Op::readDeviceIsAlive] = status("!dev"); }, true},
    {"service restarted", kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, [](Script&) {}, true},
    {"rate repeated", 42, kAudioDevicePropertyNominalSampleRate, [](Script&) {}, false},
    {"rate changed", 42, kAudioDevicePropertyNominalSampleRate, [](Script& s) { s.nominalRate = 44100; }, true},
    {"rate unreadable", 42, kAudioDevicePropertyNominalSampleRate,
     [](Script& s) { s.statuses[Op::readNominalRate] = status("!dev"); }, true},
    // The output device's own values; the aggregate device's rate notice does not read them.
    {"output device's rate repeated", 40, kAudioDevicePropertyNominalSampleRate, [](Script&) {}, false},
    {"output device's rate changed", 40, kAudioDevicePropertyNominalSampleRate,
     [](Script& s) { s.outputRate = 24000; }, true},
    {"output device's rate unreadable", 40, kAudioDevicePropertyNominalSampleRate,
     [](Script& s) { s.statuses[Op::readOutputRate] = status("!dev"); }, true},
    {"aggregate rate notice, output device's rate changed", 42, kAudioDevicePropertyNominalSampleRate,
     [](Script& s) { s.outputRate = 24000; }, false},
    {"output streams repeated", 40, kAudioDevicePropertyStreams, [](Script&) {}, false},
    {"output stream added", 40, kAudioDevicePropertyStreams, [](Script& s) { s.outputStreams = {60, 61}; }, true},
    {"output stream replaced", 40, kAudioDevicePropertyStreams, [](Script& s) { s.outputStreams = {62}; }, true},
    {"output streams unreadable", 40, kAudioDevicePropertyStreams,
     [](Script& s) { s.statuses[Op::readOutputStreams] = status("!obj"); }, true},
    {"output device alive", 40, kAudioDevicePropertyDeviceIsAlive, [](Script&) {}, false},
    {"output device dead", 40, kAudioDevicePropertyDeviceIsAlive, [](Script& s) { s.outputAlive = 0; }, true},
    {"output device unreadable", 40, kAudioDevicePropertyDeviceIsAlive,
     [](Script& s) { s.statuses[Op::readOutputAlive] = status("!dev"); }, true},
};
// clang-format on

TEST_F(SystemAudioTapTest, NoticeEndsTheRunOnlyWhenTheValueReallyChanged) {
    for (const NoticeCase& row : kNotices) {
        SCOPED_TRACE(row.name);
        Script script;
        makeTap(script);
        ASSERT_FALSE(start().has_value());
        ASSERT_EQ(reportCount(), taken);
        row.change(script);
        fake.setScript(script);

        // Twice: a repeated notice is no change either, and a change is reported each time.
        ASSERT_EQ(fake.fireListeners(row.object, row.selector), 1);
        ASSERT_EQ(fake.fireListeners(row.object, row.selector), 1);
        const std::size_t count = reportCount() - taken;
        if (!row.reported) {
            EXPECT_EQ(count, 0u);
            continue;
        }
        ASSERT_EQ(count, 2u);
        for (int i = 0; i < 2; ++i)
            expectNextReport(failure::deviceChanged);
    }
}

// The header does not say in which scope the stream list's notice is posted: the listener is on
// the wildcard scope and hears it in any, and the list is read again in output scope.
TEST_F(SystemAudioTapTest, StreamListNoticeIsHeardInWhicheverScopeItIsPosted) {
    for (const AudioObjectPropertyScope scope :
         {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
        SCOPED_TRACE(fourCharText(scope));
        Script script;
        makeTap(script);
        ASSERT_FALSE(start().has_value());
        EXPECT_EQ(fake.listenersOn(40, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeWildcard), 1);
        EXPECT_EQ(fake.listenersOn(40, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput), 0);
        script.outputStreams = {60, 61};
        fake.setScript(script);
        ASSERT_EQ(fake.fireListeners(40, kAudioDevicePropertyStreams, scope), 1);
        ASSERT_EQ(reportCount() - taken, 1u);
        expectNextReport(failure::deviceChanged);
    }
}

TEST_F(SystemAudioTapTest, OutputSwitchedBeforeItsListenerExistedEndsTheRunAtOnce) {
    Script script;
    script.defaultOutputOnceWatched = 77;
    makeTap(script);

    ASSERT_FALSE(start().has_value());
    expectNextReport(failure::deviceChanged);
    EXPECT_EQ(reportCount(), 1u);
}

// A notice still queued on the main queue when stop runs belongs to a capture that is over.
TEST_F(SystemAudioTapTest, NoticeQueuedBeforeStopIsNotReported) {
    Script script;
    makeTap(script);
    ASSERT_FALSE(start().has_value());
    script.defaultOutput = 77;
    fake.setScript(script);

    dispatch_suspend(mainQueue);
    ASSERT_EQ(fake.fireListeners(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 1);
    tap->stop();
    tap.reset();
    dispatch_resume(mainQueue);
    EXPECT_EQ(reportCount(), 0u);
}

TEST_F(SystemAudioTapTest, ClosedReaderReportsOutputClosedOnceOnTheMainQueue) {
    makeTap();
    ASSERT_FALSE(start().has_value());
    closeReader();

    const Delivery delivery(1, {0.5f, 0.5f});
    ASSERT_TRUE(fake.deliver(&delivery.list));
    expectNextReport(failure::outputClosed);

    ASSERT_TRUE(fake.deliver(&delivery.list));
    EXPECT_EQ(reportCount(), 1u);
}

TEST_F(SystemAudioTapTest, OutputThatCannotBeMadeNonBlockingStillStartsThenReportsOutputClosed) {
    makeTap();
    ::close(STDOUT_FILENO);

    ASSERT_FALSE(start().has_value());
    // Nothing opened on the way may have taken the free descriptor 1 for the writer to find.
    EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(fake.calls(), startSequence(Script{}));
    expectNextReport(failure::outputClosed);
    EXPECT_EQ(reportCount(), 1u);
}

// The IO block holds the tap queue until stop has destroyed the IO proc, the last call before
// the writer is dropped, so stop gets there with the block still inside; it must wait the block
// out before it goes on to destroy the aggregate device.
TEST_F(SystemAudioTapTest, StopWaitsForTheIOBlockInProgress) {
    dispatch_semaphore_t inside = dispatch_semaphore_create(0);
    dispatch_semaphore_t release = dispatch_semaphore_create(0);
    Script script;
    script.logDeliveries = true;
    script.onCall = [release](const std::string& call) {
        if (call.starts_with("destroyIOProcID"))
            dispatch_semaphore_signal(release);
    };
    makeTap(script);
    ASSERT_FALSE(start().has_value());
    fake.clearCalls();

    const Delivery delivery(1, {0.5f});
    bool delivered = false;
    bool released = false;
    std::thread audio([&] {
        delivered = fake.deliver(&delivery.list, [&] {
            dispatch_semaphore_signal(inside);
            released = dispatch_semaphore_wait(release, dispatch_time(DISPATCH_TIME_NOW, kSafetyNet)) == 0;
        });
    });
    ASSERT_EQ(dispatch_semaphore_wait(inside, dispatch_time(DISPATCH_TIME_NOW, kSafetyNet)), 0);
    tap->stop();
    audio.join();

    EXPECT_TRUE(delivered);
    EXPECT_TRUE(released);
    std::vector<std::string> expected = kFullTeardown;
    // Between destroyIOProcID and destroyAggregateDevice.
    expected.insert(std::find(expected.begin(), expected.end(), "destroyAggregateDevice(42)"), "ioBlockReturned");
    EXPECT_EQ(fake.calls(), expected);
    dispatch_release(release);
    dispatch_release(inside);
}

}  // namespace
