// The watch of a running stream, driven by a clock in milliseconds from a table of cases: silence
// owed while the sink is suspended, a stall only after the server's own silence and a second look,
// never for time in which the helper itself did not run, and no tick in steady capture but the one
// at the stall's deadline.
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

// One step at `ms`: the server delivers, suspends or resumes the sink; or the watch ticks and must
// answer `kind`, with `frames` of silence owed, and ask for the next tick at `next` ms.
struct Step {
    int ms;
    enum { data, suspend, resume, tick } what;
    Kind kind = fine;
    int next = 0;
    std::uint64_t frames = 0;
};

Step data(int ms) { return {ms, Step::data}; }
Step suspend(int ms) { return {ms, Step::suspend}; }
Step resume(int ms) { return {ms, Step::resume}; }
Step tick(int ms, Kind kind, int next = 0, std::uint64_t frames = 0) { return {ms, Step::tick, kind, next, frames}; }

// Data every 40 ms from `from` up to `to`.
std::vector<Step> steady(int from, int to) {
    std::vector<Step> steps;
    for (int ms = from; ms <= to; ms += 40)
        steps.push_back(data(ms));
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::string name;
    std::uint32_t rate;
    bool suspendedAtStart;
    int firstTick;  // what start asks for
    std::vector<Step> steps;
};

const std::vector<Case> cases = {
    {"steady data: one tick per stall period", 48000, false, 4000,
     steady(40, 4000) + std::vector<Step>{tick(4000, fine, 6500)} + steady(4040, 6480) +
         std::vector<Step>{tick(6500, fine, 8980)}},
    {"no first data: a second look, then a stall, 4 s on",
     48000,
     false,
     4000,
     {tick(4000, fine, 4250), tick(4250, stalled)}},
    {"silence after data: a second look, then a stall", 48000, false, 4000,
     steady(40, 4000) + std::vector<Step>{tick(4000, fine, 6500), data(4040), tick(6500, fine, 6540),
                                          tick(6540, fine, 6790), tick(6790, stalled)}},
    {"data waiting behind the tick is read before the second look", 48000, false, 4000,
     steady(40, 4000) +
         std::vector<Step>{tick(4000, fine, 6500), tick(6500, fine, 6750), data(6501), tick(6750, fine, 9001)}},
    // The tick due at 6500 ms comes at 7050 ms: the helper was stopped from 4050 ms. Nothing is
    // judged; the silence counts from then.
    {"a helper stopped for 3 s is no stall", 48000, false, 4000,
     steady(40, 4000) + std::vector<Step>{tick(4000, fine, 6500), data(4040), tick(7050, fine, 9550)} +
         steady(7060, 9540) + std::vector<Step>{tick(9550, fine, 12040)}},
    {"a stopped helper whose server stays silent after it stalls later", 48000, false, 4000,
     steady(40, 4000) + std::vector<Step>{tick(4000, fine, 6500), tick(7050, fine, 9550), tick(9550, fine, 9800),
                                          tick(9800, stalled)}},
    {"a stop that ends just after the deadline still gets the second look", 48000, false, 4000,
     steady(40, 4000) +
         std::vector<Step>{tick(4000, fine, 6500), tick(6600, fine, 6850), data(6601), tick(6850, fine, 9101)}},
    {"a stopped helper before the first data", 48000, false, 4000,
     std::vector<Step>{tick(7000, fine, 11000)} + steady(7010, 10970) + std::vector<Step>{tick(11000, fine, 13470)}},
    {"a server stopped for 3 s is a stall within 5 s", 48000, false, 4000,
     steady(40, 4000) + std::vector<Step>{tick(4000, fine, 6500), data(4040), tick(6500, fine, 6540),
                                          tick(6540, fine, 6790), tick(6790, stalled)}},
    {"suspended: silence at the rate, a fragment at a time",
     48000,
     true,
     40,
     {tick(40, silence, 80, 1920), tick(80, silence, 120, 1920), tick(95, silence, 135, 720)}},
    {"suspended: exact over ticks at a rate that does not divide",
     44100,
     true,
     40,
     {tick(40, silence, 80, 1764), tick(73, silence, 113, 1455), tick(120, silence, 160, 2073)}},
    // Not the whole stop: an hour would go out as an hour of silence in one tick.
    {"suspended: a stopped helper makes up no more than 2 s of silence, then keeps pace",
     48000,
     true,
     40,
     {tick(40, silence, 80, 1920), tick(1540, silence, 1580, 72000), tick(3540, silence, 3580, 96000),
      tick(3580, silence, 3620, 1920), tick(3603580, silence, 3603620, 96000), tick(3603620, silence, 3603660, 1920)}},
    {"suspended: audio that still comes has the say",
     48000,
     true,
     40,
     {data(30), tick(40, silence, 80, 0), tick(80, silence, 120, 1920)}},
    {"suspended for long is no stall",
     48000,
     false,
     4000,
     {data(40), suspend(300), tick(340, silence, 380, 1920), tick(10300, silence, 10340, 96000)}},
    {"a resumed sink counts its silence from the resume",
     48000,
     false,
     4000,
     {data(40), suspend(300), tick(340, silence, 380, 1920), resume(5000), tick(7500, fine, 7750),
      tick(7750, stalled)}},
};

class StreamWatchTest : public testing::TestWithParam<Case> {};

TEST_P(StreamWatchTest, AnswersEachStep) {
    const Case& c = GetParam();
    StreamWatch watch(c.rate);
    constexpr StreamWatch::Usec origin = 1'000'000'000;  // any monotonic origin
    const auto at = [](int ms) { return origin + StreamWatch::Usec(ms) * 1000; };
    EXPECT_EQ(watch.start(origin, c.suspendedAtStart), at(c.firstTick));
    for (const Step& step : c.steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.ms << " ms");
        switch (step.what) {
        case Step::data: watch.delivered(at(step.ms)); break;
        case Step::suspend: EXPECT_EQ(watch.suspend(at(step.ms), true), at(step.ms + 40)); break;
        case Step::resume: EXPECT_EQ(watch.suspend(at(step.ms), false), at(step.ms + 2500)); break;
        case Step::tick: {
            const StreamWatch::Verdict verdict = watch.tick(at(step.ms));
            EXPECT_EQ(verdict.kind, step.kind);
            EXPECT_EQ(verdict.frames, step.frames);
            if (verdict.kind != stalled)
                EXPECT_EQ(verdict.next, at(step.next));
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamWatchTest, testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    for (const char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
