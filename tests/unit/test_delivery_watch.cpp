// The watch for a tap that never delivers, or stops, while others play, over the fake and a clock
// in milliseconds, from a table of cases: no look at all while deliveries flow, no report while
// nothing else plays, the aggregate device is not running or a read fails, a report once others
// have played for one unbroken stretch (20 s before the first delivery, 6 s after deliveries
// flowed), and none for time in which the helper itself did not run.
#include "DeliveryWatch.h"
#include "FakeBackend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace quillcast;
using Op = FakeBackend::Op;
using Script = FakeBackend::Script;

namespace {

constexpr AudioObjectID kOutputDevice = 40;
constexpr AudioObjectID kAggregateDevice = 42;

// A fake whose aggregate device exists, so that its 'goin' can be read.
void makeAggregate(FakeBackend& fake) {
    AudioObjectID device = kAudioObjectUnknown;
    ASSERT_EQ(fake.createAggregateDevice({}, &device), noErr);
    ASSERT_EQ(device, kAggregateDevice);
    fake.clearCalls();
}

struct Case {
    const char* name;
    int endMs;                                 // ticks once a second up to here
    bool (*delivering)(int ms);                // whether the IO block is called at `ms` (every 10 ms)
    bool (*othersPlaying)(int ms);             // whether another process plays to the output device then
    void (*tweak)(Script&);                    // applied to the fake's state at each tick
    std::optional<int> stoppedFrom;            // the helper stopped from here ...
    int stoppedTo;                             // ... to here: the tick due in between comes only then
    std::optional<int> reportAt;               // the tick that reports, if any
    enum { nothing, runningOnly, any } reads;  // runningOnly: 'goin' and 'gone', no process list
};

bool never(int) { return false; }
bool always(int) { return true; }
void asIs(Script&) {}

// clang-format off
const Case kCases[] = {
    {"delivering while others play", 60000, always, always, asIs, {}, 0, {}, Case::nothing},
    {"idle with nothing else playing", 60000, never, never, asIs, {}, 0, {}, Case::runningOnly},
    // Quiet from 0: looks from 3 s on, the stretch 20 s long at 23 s.
    {"idle from start with others playing", 60000, never, always, asIs, {}, 0, 23000, Case::any},
    {"others start playing at 10 s, nothing ever delivered", 60000, never, [](int ms) { return ms >= 10000; }, asIs,
     {}, 0, 30000, Case::any},
    // A silent output stream, or a prompt holding the IO: the aggregate device is not running.
    {"idle from start with others playing, aggregate not running", 60000, never, always,
     [](Script& s) { s.deviceRunning = 0; }, {}, 0, {}, Case::runningOnly},
    {"idle from start with others playing, aggregate unreadable", 60000, never, always,
     [](Script& s) { s.statuses[Op::readDeviceIsRunning] = kAudioHardwareUnknownPropertyError; }, {}, 0, {},
     Case::any},
    // Last delivery seen by the tick at 10 s: looks from 13 s, the stretch 6 s long at 19 s.
    {"stopped after delivering with others playing", 60000, [](int ms) { return ms < 10000; }, always, asIs, {}, 0,
     19000, Case::any},
    {"stopped after delivering, aggregate unreadable", 60000, [](int ms) { return ms < 10000; }, always,
     [](Script& s) { s.statuses[Op::readDeviceIsRunning] = kAudioHardwareUnknownPropertyError; }, {}, 0, 19000,
     Case::any},
    {"stopped after delivering, aggregate not running", 60000, [](int ms) { return ms < 10000; }, always,
     [](Script& s) { s.deviceRunning = 0; }, {}, 0, {}, Case::runningOnly},
    {"others playing only intermittently", 60000, never, [](int ms) { return ms / 1000 % 10 != 0; }, asIs, {}, 0, {},
     Case::any},
    {"others pause for a second after deliveries stopped", 60000, [](int ms) { return ms < 10000; },
     [](int ms) { return ms != 17000; }, asIs, {}, 0, 24000, Case::any},
    // Deliveries come back 2.5 s after the helper continues, as the device's IO starts again.
    {"helper stopped for 10 s and continued", 60000, [](int ms) { return ms < 5000 || ms >= 18000; }, always, asIs,
     5500, 15500, {}, Case::any},
    // The quiet counts from the late tick at 15.5 s: looks from 18.5 s, reported at 24.5 s.
    {"helper stopped, then the tap stays quiet", 60000, [](int ms) { return ms < 5000; }, always, asIs, 5500, 15500,
     24500, Case::any},
    {"only this process plays to the device", 60000, never, never,
     [](Script& s) {
         s.outputRunning = 1;
         s.processes[0].runningOutput = 1;
         s.processes[0].outputDevices = {kOutputDevice};
     },
     {}, 0, {}, Case::any},
    {"another process plays to another device", 60000, never, always,
     [](Script& s) { s.processes.back().outputDevices = {99}; }, {}, 0, {}, Case::any},
    {"another process with output devices but not running output", 60000, never, always,
     [](Script& s) { s.processes.back().runningOutput = 0; }, {}, 0, {}, Case::any},
    {"device running but nobody playing to it", 60000, never, never, [](Script& s) { s.outputRunning = 1; }, {}, 0,
     {}, Case::any},
    {"running state unreadable", 60000, never, always,
     [](Script& s) { s.statuses[Op::readOutputRunning] = kAudioHardwareBadObjectError; }, {}, 0, {},
     Case::runningOnly},
    {"process list unreadable", 60000, never, always,
     [](Script& s) { s.statuses[Op::readProcessList] = kAudioHardwareUnspecifiedError; }, {}, 0, {}, Case::any},
    {"own process untranslatable", 60000, never, always,
     [](Script& s) { s.statuses[Op::readProcessObject] = kAudioHardwareUnspecifiedError; }, {}, 0, {}, Case::any},
    {"running output unreadable", 60000, never, always,
     [](Script& s) { s.statuses[Op::readProcessRunningOutput] = kAudioHardwareBadObjectError; }, {}, 0, {},
     Case::any},
    {"process devices unreadable", 60000, never, always,
     [](Script& s) { s.statuses[Op::readProcessDevices] = kAudioHardwareBadObjectError; }, {}, 0, {}, Case::any},
};
// clang-format on

void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class DeliveryWatchCase : public testing::TestWithParam<Case> {};

TEST_P(DeliveryWatchCase, ReportsOnlyAQuietTapWhileAnotherProcessPlays) {
    const Case& row = GetParam();
    FakeBackend fake;
    makeAggregate(fake);
    DeliveryWatch watch(fake, kOutputDevice, kAggregateDevice, ::getpid());
    watch.start(0);

    std::uint64_t deliveries = 0;
    int lastTick = 0;
    int ticks = 0;
    std::optional<int> reported;
    for (int due = 1000; due <= row.endMs && !reported; due += 1000) {
        int now = due;
        if (row.stoppedFrom && now > *row.stoppedFrom && now < row.stoppedTo)
            due = now = row.stoppedTo;
        for (int ms = lastTick + 10; ms <= now; ms += 10) {
            const bool stopped = row.stoppedFrom && ms >= *row.stoppedFrom && ms < row.stoppedTo;
            if (row.delivering(ms) && !stopped)
                ++deliveries;
        }
        lastTick = now;
        // setScript keeps the objects made, the aggregate device among them.
        Script script;
        script.othersPlaying(row.othersPlaying(now));
        row.tweak(script);
        fake.setScript(script);
        ++ticks;
        if (watch.tick(static_cast<DeliveryWatch::Usec>(now) * 1000, deliveries))
            reported = now;
    }

    EXPECT_EQ(reported, row.reportAt);
    const std::vector<std::string> calls = fake.calls();
    switch (row.reads) {
    case Case::nothing: EXPECT_EQ(calls, std::vector<std::string>{}); break;
    case Case::runningOnly:
        // At most two reads a second, and never the process list.
        EXPECT_LE(calls.size(), static_cast<std::size_t>(2 * ticks));
        for (const std::string& call : calls)
            EXPECT_TRUE(call == "getPropertyData(40,'gone')" || call == "getPropertyData(42,'goin')") << call;
        break;
    case Case::any: break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveryWatchCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                             return name;
                         });

// What one look asks, in order: the aggregate device's running state, the output device's, the
// process list (its size first), this process's object, then each other process's running state and
// output devices.
TEST(DeliveryWatch, LookReadsTheContractsProperties) {
    Script script;
    script.othersPlaying(true);
    FakeBackend fake(script);
    makeAggregate(fake);
    DeliveryWatch watch(fake, kOutputDevice, kAggregateDevice, ::getpid());
    watch.start(0);
    for (int second = 1; second <= 3; ++second)
        EXPECT_FALSE(watch.tick(second * 1'000'000ull, 0));
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                                "getPropertyData(42,'goin')",
                                "getPropertyData(40,'gone')",
                                "getPropertyDataSize(1,'prs#')",
                                "getPropertyData(1,'prs#')",
                                "getPropertyData(1,'id2p')",
                                "getPropertyData(71,'piro')",
                                "getPropertyDataSize(71,'pdv#')",
                                "getPropertyData(71,'pdv#')",
                            }));
}

}  // namespace
