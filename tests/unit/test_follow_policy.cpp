// Which inputs are followed, from a table of event sequences: each step an event at a time in ms
// and the actions it must bring, in order. Events: "play N" (input N on the sink, playing), "cork N",
// "away N" (on another sink), "remove N", "ready N", "end N" (its stream failed, was refused or
// ended), "listed", "tick". Actions: "open N", "close N", "look N", "giveWay", "follow".
#include "hardware/pulse/FollowPolicy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using quillcast::pulse::FollowPolicy;

namespace {

// One event and the exact answer to it. The time counts from the start of the case, not from the
// step before. Empty actions are a check too: the event must then bring nothing at all.
struct Step {
    int ms;
    std::string event;
    std::string actions;  // "; "-separated
};

// A sequence played against one policy, so each step depends on what the earlier ones left behind.
// The name also becomes part of the test's name, see the generator at the instantiation.
struct Case {
    std::string name;
    std::vector<Step> steps;
};

// Turns an action into the words the tables use. The input number is left out for giveWay and
// follow, which concern all the streams together.
std::string describe(const FollowPolicy::Action& action) {
    switch (action.kind) {
    case FollowPolicy::Action::open: return "open " + std::to_string(action.input);
    case FollowPolicy::Action::close: return "close " + std::to_string(action.input);
    case FollowPolicy::Action::look: return "look " + std::to_string(action.input);
    case FollowPolicy::Action::giveWay: return "giveWay";
    case FollowPolicy::Action::follow: return "follow";
    }
    // Reached only by a kind outside the cases above. No table expects this text, so such an
    // action fails its step.
    return "?";
}

// Carries out one event on the policy. The two flags given to seen() are whether the input is on
// the followed sink and whether it is paused, so "cork" is (true, true) and "away" is (false,
// false). It returns void because FAIL() needs that; an unknown event ends this call, while the
// test goes on with its next step.
void apply(FollowPolicy& policy, const Step& step) {
    // Tables count in milliseconds, the policy in microseconds: 50 becomes 50000. The conversion
    // comes first so that the multiplication is done in the policy's own type.
    const FollowPolicy::Usec now = FollowPolicy::Usec(step.ms) * 1000;
    std::istringstream words(step.event);
    std::string what;
    std::uint32_t input = 0;
    // "listed" and "tick" carry no number. The second extraction then fails and leaves input at 0,
    // which those events do not use.
    words >> what >> input;
    if (what == "play")
        policy.seen(now, input, true, false);
    else if (what == "cork")
        policy.seen(now, input, true, true);
    else if (what == "away")
        policy.seen(now, input, false, false);
    else if (what == "remove")
        policy.removed(now, input);
    else if (what == "ready")
        policy.ready(now, input);
    else if (what == "end")
        policy.ended(now, input);
    else if (what == "listed")
        policy.listed(now);
    else if (what == "tick")
        policy.tick(now);
    else
        FAIL() << "unknown event " << step.event;
}

// n inputs from `first` playing, listed at 0 ms, their streams ready at 50 ms.
std::vector<Step> playingAtStart(std::uint32_t first, std::uint32_t n) {
    std::vector<Step> steps;
    std::string opens;
    for (std::uint32_t i = first; i < first + n; ++i) {
        steps.push_back({0, "play " + std::to_string(i), ""});
        // The separator goes before every entry but the first, giving "open 1; open 2" for two
        // inputs, the same form the test builds from the policy's actions.
        opens += (opens.empty() ? "open " : "; open ") + std::to_string(i);
    }
    // The inputs seen before this bring no action; the end of the listing opens them all at once,
    // in the order they were seen.
    steps.push_back({0, "listed", opens});
    for (std::uint32_t i = first; i < first + n; ++i)
        steps.push_back({50, "ready " + std::to_string(i), ""});
    return steps;
}

// Lets a case continue from a common beginning. The left side is taken by value, so appending
// changes a copy, and its steps run first.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The waits these cases pin down, each by a tick at its end and some also by one just before. A
// 17th playing input is tolerated for 300 ms (110 to 410). A failed stream is looked at again
// after 250 ms (50 to 300), after a second failure in a row after 500 ms (320 to 820), and after a
// third only after 10 s (840 to 10840). Going back to single streams takes a second with no more
// than 16 playing.
const std::vector<Case> cases = {
    {"inputs that play are followed; paused ones and ones elsewhere are not",
     {{0, "play 1", ""},
      {0, "cork 2", ""},
      {0, "away 3", ""},
      {0, "listed", "open 1"},
      {60, "ready 1", ""},
      {100, "play 2", "open 2"},
      {200, "cork 2", "close 2"},
      {300, "play 4", "open 4"},
      {310, "away 4", "close 4"}}},
    {"16 playing, one leaves and one joins: still followed, never a fallback",
     playingAtStart(1, 16) + std::vector<Step>{{1000, "remove 3", "close 3"},
                                               {1010, "play 17", "open 17"},
                                               {1060, "ready 17", ""},
                                               {2000, "remove 17", "close 17"}}},
    {"17 at start: nothing opened, the monitor at once",
     [] {
         std::vector<Step> steps;
         for (int i = 1; i <= 17; ++i)
             steps.push_back({0, "play " + std::to_string(i), ""});
         // The 300 ms of patience do not apply here: nothing is being followed yet, so the monitor
         // is chosen with the listing itself.
         steps.push_back({0, "listed", "giveWay"});
         return steps;
     }()},
    {"a 17th announced before the input it replaces leaves: followed once that one has",
     playingAtStart(1, 16) +
         std::vector<Step>{
             {100, "play 17", ""}, {150, "remove 3", "close 3; open 17"}, {399, "tick", ""}, {420, "ready 17", ""}}},
    {"a 17th that stays: every stream closed, even one still opening",
     playingAtStart(1, 15) + std::vector<Step>{{100, "play 16", "open 16"},
                                               {110, "play 17", ""},
                                               {409, "tick", ""},
                                               {410, "tick",
                                                "close 1; close 2; close 3; close 4; close 5; close 6; close 7; "
                                                "close 8; close 9; close 10; close 11; close 12; close 13; close 14; "
                                                "close 15; close 16; giveWay"},
                                               {120, "ready 16", ""}}},
    {"paused inputs do not count toward the limit",
     [] {
         std::vector<Step> steps{{0, "play 1", ""}};
         for (int i = 2; i <= 17; ++i)
             steps.push_back({0, "cork " + std::to_string(i), ""});
         // Seventeen inputs are known but one plays, so the limit is far off and only that one is
         // opened.
         steps.push_back({0, "listed", "open 1"});
         steps.push_back({500, "play 2", "open 2"});
         return steps;
     }()},
    {"back from the monitor once no more than 16 play for a second, streams first, then the switch",
     [] {
         std::vector<Step> steps;
         for (int i = 1; i <= 18; ++i)
             steps.push_back({0, "play " + std::to_string(i), ""});
         steps.push_back({0, "listed", "giveWay"});
         steps.push_back({100, "remove 18", ""});  // 17 still play: not yet
         steps.push_back({1500, "tick", ""});
         // The first removal already brings the count from 17 to 16, which starts the second; the
         // others, at the same moment, must not disturb it.
         for (int i = 4; i <= 17; ++i)  // 3 left: the second starts now
             steps.push_back({2000, "remove " + std::to_string(i), ""});
         steps.push_back({2900, "tick", ""});
         steps.push_back({3000, "tick", "open 1; open 2; open 3"});
         steps.push_back({3050, "ready 1", ""});
         steps.push_back({3060, "end 2", ""});  // refused: waits for its retry
         // Input 2 has failed and waits, so no stream is still opening. The switch must not be
         // held up by it.
         steps.push_back({3070, "ready 3", "follow"});
         // 250 ms after the refusal at 3060. The look only asks about the input; the stream is
         // opened once the answer, the next step, says that it still plays.
         steps.push_back({3310, "tick", "look 2"});
         steps.push_back({3320, "play 2", "open 2"});
         return steps;
     }()},
    {"a burst that keeps crossing the limit: each quick relapse waits twice as long",
     [] {
         std::vector<Step> steps;
         std::string opens, closes;
         for (int i = 1; i <= 16; ++i) {
             steps.push_back({0, "play " + std::to_string(i), ""});
             opens += (opens.empty() ? "open " : "; open ") + std::to_string(i);
             // Unlike opens, this text ends in a separator, because "giveWay" is always appended
             // to it.
             closes += "close " + std::to_string(i) + "; ";
         }
         steps.push_back({0, "listed", opens});
         int at = 100;
         // Each round crosses the limit, gives way after 300 ms and drops back to 16 at 310 ms.
         // The tick one millisecond before the wait is over must bring nothing. In the first round
         // that is 1409, and the streams open at 1410.
         for (int wait : {1000, 2000, 4000}) {
             steps.push_back({at, "play 17", ""});
             steps.push_back({at + 300, "tick", closes + "giveWay"});
             steps.push_back({at + 310, "remove 17", ""});
             steps.push_back({at + 310 + wait - 1, "tick", ""});
             steps.push_back({at + 310 + wait, "tick", opens});
             // The switch comes with the last of the 16 streams; the fifteen before it must bring
             // no action.
             for (int i = 1; i <= 16; ++i)
                 steps.push_back({at + 320 + wait, "ready " + std::to_string(i), i == 16 ? "follow" : ""});
             // The next round's 17th input comes 680 ms after the switch (1420 to 2100 in the
             // first round), soon enough to count as a relapse and double the wait.
             at += wait + 1000;
         }
         // A return that held for longer than the relapse window: back to a second.
         at += 10000;
         steps.push_back({at, "play 17", ""});
         steps.push_back({at + 300, "tick", closes + "giveWay"});
         steps.push_back({at + 310, "remove 17", ""});
         // The limit was crossed 10680 ms after the last switch, so the wait is 1000 ms again
         // instead of 8000.
         steps.push_back({at + 1310, "tick", opens});
         return steps;
     }()},
    {"a burst back over the limit while returning closes the new streams again",
     [] {
         std::vector<Step> steps;
         for (int i = 1; i <= 17; ++i)
             steps.push_back({0, "play " + std::to_string(i), ""});
         steps.push_back({0, "listed", "giveWay"});
         for (int i = 5; i <= 17; ++i)
             steps.push_back({0, "remove " + std::to_string(i), ""});
         // The count fell to 16 at 0 ms, so the second is over here. None of these four streams
         // becomes ready, which keeps the policy in the middle of its return.
         steps.push_back({1000, "tick", "open 1; open 2; open 3; open 4"});
         std::string closes = "close 1; close 2; close 3; close 4";
         // Twelve more inputs beside the four make exactly 16, so each is still opened at once.
         for (int i = 20; i <= 31; ++i) {
             steps.push_back({1010, "play " + std::to_string(i), "open " + std::to_string(i)});
             closes += "; close " + std::to_string(i);
         }
         // The 17th gets no 300 ms this time: the switch back has not happened, so the new streams
         // are simply dropped, in the order they were opened.
         steps.push_back({1020, "play 32", closes + "; giveWay"});
         return steps;
     }()},
    {"moved away and straight back: followed again (its stream was ended by the server)",
     {{0, "play 1", ""},
      {0, "listed", "open 1"},
      {50, "ready 1", ""},
      {1000, "end 1", ""},
      {1001, "away 1", ""},
      {1100, "play 1", "open 1"},
      {1150, "ready 1", ""}}},
    {"moved away while its stream runs (a server that keeps it): closed",
     {{0, "play 1", ""},
      {0, "listed", "open 1"},
      {50, "ready 1", ""},
      {1000, "away 1", "close 1"},
      {1500, "play 1", "open 1"}}},
    {"ended while still on the sink: a fresh look, then a new stream",
     {{0, "play 1", ""},
      {0, "listed", "open 1"},
      {50, "ready 1", ""},
      {5000, "end 1", ""},
      {5200, "tick", ""},
      {5250, "tick", "look 1"},
      {5260, "play 1", "open 1"},
      {5300, "ready 1", ""}}},
    {"refused in the reply three times: the monitor while it plays, tried again later",
     {{0, "play 1", ""},
      {0, "play 2", ""},
      {0, "listed", "open 1; open 2"},
      {40, "ready 2", ""},
      {50, "end 1", ""},
      {300, "tick", "look 1"},
      {310, "play 1", "open 1"},
      {320, "end 1", ""},
      {820, "tick", "look 1"},
      {830, "play 1", "open 1"},
      {840, "end 1", "close 2; giveWay"},
      {5000, "tick", ""},
      {10840, "tick", "look 1"},
      {10850, "play 1", ""},
      {11850, "tick", "open 1; open 2"},
      {11900, "ready 1", ""},
      {11910, "ready 2", "follow"}}},
    {"a stream that ran a while starts the count again",
     {{0, "play 1", ""},
      {0, "listed", "open 1"},
      {50, "end 1", ""},
      {300, "tick", "look 1"},
      {310, "play 1", "open 1"},
      {320, "ready 1", ""},
      {9000, "end 1", ""},
      {9250, "tick", "look 1"},
      {9260, "play 1", "open 1"}}},
    {"an input that stops playing starts the count again",
     {{0, "play 1", ""},
      {0, "listed", "open 1"},
      {50, "end 1", ""},
      {300, "tick", "look 1"},
      {310, "play 1", "open 1"},
      {320, "end 1", ""},
      {400, "cork 1", ""},
      {500, "play 1", "open 1"},
      {510, "end 1", ""},
      {760, "tick", "look 1"},
      {770, "play 1", "open 1"}}},
    {"removed before its stream is ready: closed, never opened again",
     {{0, "play 1", ""},
      {0, "listed", "open 1"},
      {10, "remove 1", "close 1"},
      {60, "ready 1", ""},
      {70, "end 1", ""},
      {400, "tick", ""}}},
    {"removed while a retry waits: no look at a gone input",
     {{0, "play 1", ""}, {0, "listed", "open 1"}, {50, "end 1", ""}, {60, "remove 1", ""}, {400, "tick", ""}}},
    {"nothing opened for an input the listing names but that is gone before it ends",
     {{0, "play 1", ""}, {0, "play 2", ""}, {0, "remove 1", ""}, {0, "listed", "open 2"}}},
};

class FollowPolicyTable : public testing::TestWithParam<Case> {};

// Runs one case on a fresh policy. After each event the waiting actions are taken until none is
// left, so an action that comes too early or too late shows up at the wrong step and cannot be
// credited to its neighbour. A mismatch does not stop the case, so one wrong step may make later
// ones fail as well.
TEST_P(FollowPolicyTable, Actions) {
    FollowPolicy policy;
    policy.begin();
    for (const Step& step : GetParam().steps) {
        apply(policy, step);
        std::string actions;
        FollowPolicy::Action action{};
        while (policy.take(action))
            actions += (actions.empty() ? "" : "; ") + describe(action);
        EXPECT_EQ(actions, step.actions) << "at " << step.ms << " ms: " << step.event;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique.
// Every other character becomes one underscore, so "back: followed" gives "back__followed"; two
// case names that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Cases, FollowPolicyTable, testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    // The cast matters because isalnum() is undefined for negative values, which a plain char may
    // hold.
    for (const char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// When the owner must tick: never while nothing waits; a retry's moment; the end of the monitor's
// second.
TEST(FollowPolicyDue, TheEarliestWait) {
    // Times are given to the policy directly here, in microseconds. The action to open input 1 is
    // never taken, and it does not count as a wait.
    FollowPolicy policy;
    policy.begin();
    policy.seen(0, 1, true, false);
    policy.listed(0);
    // Zero stands for no wait at all, not for a tick that is due now.
    EXPECT_EQ(policy.due(), 0u);
    policy.ended(1000, 1);
    // The answer is a moment on the caller's clock, not a duration: the time of the failure plus
    // the retry wait.
    EXPECT_EQ(policy.due(), 1000 + FollowPolicy::kRetryUsec);
}

}  // namespace
