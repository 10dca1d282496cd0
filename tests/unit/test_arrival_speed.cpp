// The speed rule over arrivals handed to it, from a table: 10 ms deliveries for a minute at a
// rate off the header's or not, with what cuts a stretch (a backlog mark, a pause, a jump of the
// sample time) every few seconds, and jitter of the arrival times.
#include "ArrivalSpeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace quillcast;

namespace {

struct Case {
    const char* name;
    double share;    // the rate frames really come at, as a share of the header's
    int cutEveryMs;  // 0: never
    enum { none, backlog, pause, jump } cut;
    int jitterUsec;                 // every other delivery this much late, the next one no earlier
    std::optional<int> reportFrom;  // the earliest second a report may come; none: never
    int reportBy;                   // the latest
};

const Case kCases[] = {
    {"the header's rate", 1.0, 0, Case::none, 0, {}, 0},
    {"2.5 % slow", 0.975, 0, Case::none, 0, {}, 0},
    {"2.5 % fast", 1.025, 0, Case::none, 0, {}, 0},
    {"the header's rate with 80 ms of jitter", 1.0, 0, Case::none, 80'000, {}, 0},
    {"2.5 % slow with 80 ms of jitter", 0.975, 0, Case::none, 80'000, {}, 0},
    {"8 % slow", 0.92, 0, Case::none, 0, 10, 12},
    {"half", 0.5, 0, Case::none, 0, 10, 12},
    {"twice", 2.0, 0, Case::none, 0, 10, 12},
    {"half with 80 ms of jitter", 0.5, 0, Case::none, 80'000, 10, 12},
    {"half, a backlog every 8 s", 0.5, 8000, Case::backlog, 0, {}, 0},
    {"half, a pause every 8 s", 0.5, 8000, Case::pause, 0, {}, 0},
    {"half, a jump every 8 s", 0.5, 8000, Case::jump, 0, {}, 0},
    {"half, a backlog every 15 s", 0.5, 15000, Case::backlog, 0, 10, 12},
};

TEST(ArrivalSpeed, ReportsOnlyASteadyStretchAtTheWrongSpeed) {
    constexpr double kHeaderRate = 48000;
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        ArrivalSpeed speed(static_cast<std::uint32_t>(kHeaderRate));
        const std::int64_t frames = std::llround(kHeaderRate * row.share / 100);
        Float64 sampleTime = 0;
        HostUsec paused = 0;
        HostUsec last = 0;
        std::optional<int> reported;
        for (int ms = 0; ms < 60'000 && !reported; ms += 10) {
            const bool cutHere = row.cutEveryMs && ms % row.cutEveryMs == 0 && ms > 0;
            if (cutHere && row.cut == Case::pause)
                paused += 300'000;
            if (cutHere && row.cut == Case::jump)
                sampleTime += 4800;
            Arrival arrival;
            arrival.time = std::max(
                last, 1'000'000'000 + HostUsec(ms) * 1000 + paused + HostUsec(ms / 10 % 2 ? row.jitterUsec : 0));
            last = arrival.time;
            arrival.frames = frames;
            arrival.sampleTime = sampleTime;
            arrival.timed = true;
            arrival.backlog = cutHere && row.cut == Case::backlog;
            speed.arrived(arrival);
            sampleTime += Float64(frames);
            // Judged once a second, as the delivery timer does.
            if (ms % 1000 == 990 && speed.wrongSpeed())
                reported = (ms + 10) / 1000;
        }
        if (!row.reportFrom) {
            EXPECT_EQ(reported, std::nullopt);
            continue;
        }
        ASSERT_TRUE(reported.has_value());
        EXPECT_GE(*reported, *row.reportFrom);
        EXPECT_LE(*reported, row.reportBy);
    }
}

// The ring keeps what the tap queue logged, in order, and says when it ran full.
TEST(ArrivalSpeed, LogHandsOverInOrderAndTellsOfAnOverflow) {
    auto log = std::make_unique<ArrivalLog>();
    for (std::size_t i = 0; i < ArrivalLog::kCapacity + 5; ++i)
        log->push({HostUsec(i), 1, 0, false, false});
    std::vector<HostUsec> times;
    EXPECT_TRUE(log->drain([&](const Arrival& arrival) { times.push_back(arrival.time); }));
    ASSERT_EQ(times.size(), ArrivalLog::kCapacity);
    EXPECT_EQ(times.front(), 0u);
    EXPECT_EQ(times.back(), ArrivalLog::kCapacity - 1);
    log->push({7, 1, 0, false, false});
    times.clear();
    EXPECT_FALSE(log->drain([&](const Arrival& arrival) { times.push_back(arrival.time); }));
    EXPECT_EQ(times, std::vector<HostUsec>{7});
}

}  // namespace
