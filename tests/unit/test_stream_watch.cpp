// The watch of a running stream, driven by a clock in milliseconds from a table of cases: silence
// owed while the sink is suspended, a stall only after the server's own silence, never for time
// in which the helper itself did not run.
#include "hardware/pulse/StreamWatch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using quillcast::pulse::StreamWatch;

namespace {

using Kind = StreamWatch::Verdict::Kind;
constexpr Kind fine = StreamWatch::Verdict::fine;
constexpr Kind silence = StreamWatch::Verdict::silence;
constexpr Kind stalled = StreamWatch::Verdict::stalled;

// One step: at `ms`, either the server suspends or resumes the sink, or the watch ticks having
// seen `deliveries` in all and must answer `kind` (with `frames` of silence owed).
struct Step {
    int ms;
    enum { tick, suspend, resume } what = tick;
    std::uint64_t deliveries = 0;
    Kind kind = fine;
    std::uint64_t frames = 0;
};

struct Case {
    std::string name;
    std::uint32_t rate;
    bool suspendedAtStart;
    std::vector<Step> steps;
};

// Ticks every 250 ms from `from` to `to` (inclusive), no new deliveries, answering fine.
std::vector<Step> quietTicks(int from, int to, std::uint64_t deliveries) {
    std::vector<Step> steps;
    for (int ms = from; ms <= to; ms += 250)
        steps.push_back({ms, Step::tick, deliveries});
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Case> cases = {
    {"deliveries keep it fine", 48000, false, {{250, Step::tick, 3}, {500, Step::tick, 9}, {750, Step::tick, 14}}},
    {"no first data stalls after 4 s", 48000, false,
     quietTicks(250, 3750, 0) + std::vector<Step>{{4000, Step::tick, 0, stalled}}},
    {"data then silence stalls 2.5 s after the last delivery seen", 48000, false,
     std::vector<Step>{{250, Step::tick, 1}} + quietTicks(500, 2500, 1) +
         std::vector<Step>{{2750, Step::tick, 1, stalled}}},
    // The tick due at 500 ms comes at 3500 ms: the helper was stopped. The server's data is
    // still waiting to be read; the next tick sees it.
    {"a helper stopped for 3 s is no stall",
     48000,
     false,
     {{250, Step::tick, 1}, {3500, Step::tick, 1}, {3750, Step::tick, 2}, {4000, Step::tick, 3}}},
    {"time stopped is not counted toward a later stall", 48000, false,
     std::vector<Step>{{250, Step::tick, 1}, {3500, Step::tick, 1}} + quietTicks(3750, 5750, 1) +
         std::vector<Step>{{6000, Step::tick, 1, stalled}}},
    {"a stopped helper before the first data", 48000, false,
     std::vector<Step>{{3900, Step::tick, 0}} + quietTicks(4150, 7650, 0) +
         std::vector<Step>{{7900, Step::tick, 0, stalled}}},
    {"a server stopped for 3 s is a stall within 5 s", 48000, false,
     std::vector<Step>{{250, Step::tick, 1}, {500, Step::tick, 2}} + quietTicks(750, 2750, 2) +
         std::vector<Step>{{3000, Step::tick, 2, stalled}}},
    {"a slow but running helper still sees a stall",
     48000,
     false,
     {{400, Step::tick, 1},
      {800, Step::tick, 1},
      {1200, Step::tick, 1},
      {1600, Step::tick, 1},
      {2000, Step::tick, 1},
      {2400, Step::tick, 1},
      {2800, Step::tick, 1},
      {3200, Step::tick, 1, stalled}}},
    {"suspended: silence at the rate, a fragment at a time",
     48000,
     true,
     {{40, Step::tick, 0, silence, 1920}, {80, Step::tick, 0, silence, 1920}, {95, Step::tick, 0, silence, 720}}},
    {"suspended: exact over ticks at a rate that does not divide",
     44100,
     true,
     {{40, Step::tick, 0, silence, 1764}, {73, Step::tick, 0, silence, 1455}, {120, Step::tick, 0, silence, 2073}}},
    {"suspended: a stopped helper still keeps pace with the clock",
     48000,
     true,
     {{40, Step::tick, 0, silence, 1920}, {3040, Step::tick, 0, silence, 144000}}},
    {"suspended: audio that still comes has the say",
     48000,
     true,
     {{40, Step::tick, 1, silence, 0}, {80, Step::tick, 1, silence, 1920}}},
    {"suspended for long is no stall", 48000, false,
     std::vector<Step>{{250, Step::tick, 1}, {300, Step::suspend}} +
         std::vector<Step>{{10300, Step::tick, 1, silence, 480000}}},
    {"a resumed sink counts its silence from the resume", 48000, false,
     std::vector<Step>{
         {250, Step::tick, 1}, {300, Step::suspend}, {340, Step::tick, 1, silence, 1920}, {5000, Step::resume}} +
         quietTicks(5250, 7250, 1) + std::vector<Step>{{7500, Step::tick, 1, stalled}}},
};

class StreamWatchTest : public testing::TestWithParam<Case> {};

TEST_P(StreamWatchTest, AnswersEachStep) {
    const Case& c = GetParam();
    StreamWatch watch(c.rate);
    constexpr StreamWatch::Usec start = 1'000'000'000;  // any monotonic origin
    const auto at = [](int ms) { return start + StreamWatch::Usec(ms) * 1000; };
    watch.start(start, c.suspendedAtStart);
    for (const Step& step : c.steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.ms << " ms");
        if (step.what != Step::tick) {
            const StreamWatch::Usec next = watch.suspend(at(step.ms), step.what == Step::suspend);
            EXPECT_EQ(next, at(step.ms) + (step.what == Step::suspend ? 40'000 : 250'000));
            continue;
        }
        const StreamWatch::Verdict verdict = watch.tick(at(step.ms), step.deliveries);
        EXPECT_EQ(verdict.kind, step.kind);
        EXPECT_EQ(verdict.frames, step.frames);
        if (verdict.kind != stalled)
            EXPECT_EQ(verdict.next, at(step.ms) + (verdict.kind == silence ? 40'000 : 250'000));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamWatchTest, testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    for (const char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
