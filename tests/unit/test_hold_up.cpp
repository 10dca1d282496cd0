// Hold-ups of the helper, driven by a clock in milliseconds at a rate of 1000 Hz (a frame a
// millisecond): the monitor delivers 40 frames every 40 ms, each callback is seen first, and after a
// hold-up the server's backlog comes at once, whole or cut short.
#include "hardware/pulse/HoldUp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using quillcast::pulse::HoldUp;

namespace {

// A callback at `ms` that delivers `frames` of the monitor (0: a timer's).
struct Call {
    int ms;
    std::uint64_t frames;
};

// The monitor's fragments from `from` to `to` ms.
std::vector<Call> steady(int from, int to) {
    std::vector<Call> calls;
    for (int ms = from; ms <= to; ms += 40)
        calls.push_back({ms, 40});
    return calls;
}

// What the server kept of a hold-up, handed over at `ms` in fragments.
std::vector<Call> backlog(int ms, std::uint64_t frames) {
    std::vector<Call> calls;
    for (; frames > 0; frames -= std::min<std::uint64_t>(frames, 40))
        calls.push_back({ms, std::min<std::uint64_t>(frames, 40)});
    return calls;
}

std::vector<Call> operator+(std::vector<Call> a, const std::vector<Call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::string name;
    std::vector<Call> calls;
    std::vector<int> heldUpMs;  // what each hold-up's first callback reports
    std::uint64_t lost;         // frames the server dropped, in all
};

const std::vector<Case> cases = {
    {"steady capture: no hold-up", steady(40, 5000), {}, 0},
    {"a pause under a second is none, whatever came of it", steady(40, 2000) + steady(2900, 5000), {}, 0},
    {"a hold-up whose backlog the server kept whole loses nothing",
     steady(40, 2000) + backlog(5000, 3000) + steady(5040, 7000),
     {3000},
     0},
    {"what the server dropped of a hold-up is lost",
     steady(40, 2000) + backlog(12000, 1000) + steady(12040, 14000),
     {10000},
     9000},
    {"the server kept nothing", steady(40, 2000) + steady(12000, 14000), {10000}, 9960},
    {"a hold-up before the monitor's first data is not judged",
     std::vector<Call>{{0, 0}} + steady(3000, 6000),
     {3000},
     0},
    // The first loses 1040 frames; the measure goes on from the count that includes them.
    {"two hold-ups, each judged",
     steady(40, 2000) + backlog(5000, 1960) + steady(5040, 7000) + backlog(9000, 1960) + steady(9040, 11000),
     {3000, 2000},
     1040 + 40},
};

class HoldUpTest : public testing::TestWithParam<Case> {};

TEST_P(HoldUpTest, CountsWhatTheServerDropped) {
    const Case& c = GetParam();
    HoldUp holdUp(1000);
    constexpr HoldUp::Usec origin = 1'000'000'000;  // any monotonic origin
    std::vector<int> heldUp;
    std::uint64_t lost = 0;
    for (const Call& call : c.calls) {
        const HoldUp::Usec now = origin + HoldUp::Usec(call.ms) * 1000;
        if (const HoldUp::Usec held = holdUp.awake(now); held != 0) {
            heldUp.push_back(int(held / 1000));
            EXPECT_TRUE(holdUp.inBacklog(now));
            EXPECT_FALSE(holdUp.inBacklog(now + HoldUp::kBacklogUsec));
        }
        if (call.frames != 0)
            lost += holdUp.clocked(now, call.frames);
    }
    EXPECT_EQ(heldUp, c.heldUpMs);
    EXPECT_EQ(lost, c.lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldUpTest, testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    for (const char ch : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
