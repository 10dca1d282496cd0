// The sum of a sink's inputs on one time line, driven by scripts of joins, writes and clock ticks.
#include "hardware/pulse/InputMix.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace quillcast::pulse;

namespace {

// Two slots, rings of 8 frames, a lag bound of 4: small enough to write every frame down.
constexpr InputMix::Layout kLayout{2, 2, 8, 4};

struct Collected {
    std::vector<float> left;  // channel 0 of each frame
    std::vector<std::size_t> calls;
    bool interleavedWell = true;  // channel 1 is always -channel 0

    static void take(void* context, const float* samples, std::size_t frames) {
        auto* self = static_cast<Collected*>(context);
        self->calls.push_back(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            self->left.push_back(samples[2 * i]);
            self->interleavedWell = self->interleavedWell && samples[2 * i + 1] == -samples[2 * i];
        }
    }
};

// Steps: "join A", "join C full" (the pool refuses), "leave A", "pause A", "write A 3", "hole A 2",
// "bad A 2" (samples that are not numbers or are infinite), "backlog on", "backlog off",
// "advance 3"; each may end in "=N", the frames handed out once it has run. Input A writes 1, 2,
// 3..., B 10, 20..., C 100, 200... in both channels, the second negated.
struct Case {
    const char* name;
    std::vector<const char*> steps;
    std::vector<float> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void run(const Case& c) {
    Collected out;
    InputMix mix(kLayout, Collected::take, &out);
    std::map<std::string, InputMix::Slot> slots;
    std::map<std::string, int> written;
    const std::map<std::string, float> base{{"A", 1}, {"B", 10}, {"C", 100}};
    for (const char* step : c.steps) {
        SCOPED_TRACE(step);
        std::istringstream words(step);
        std::string op, name, word;
        words >> op;
        if (op != "advance")
            words >> name;
        std::size_t count = 0;
        long long emittedAfter = -1;
        bool full = false;
        while (words >> word) {
            if (word[0] == '=')
                emittedAfter = std::stoll(word.substr(1));
            else if (word == "full")
                full = true;
            else
                count = std::stoul(word);
        }
        if (op == "join") {
            slots[name] = mix.join();
            EXPECT_EQ(slots[name] == InputMix::kNoSlot, full);
        } else if (op == "leave") {
            mix.leave(slots.at(name));
        } else if (op == "pause") {
            mix.pause(slots.at(name));
        } else if (op == "write") {
            std::vector<float> samples;
            for (std::size_t i = 0; i < count; ++i) {
                const float value = base.at(name) * float(++written[name]);
                samples.insert(samples.end(), {value, -value});
            }
            mix.write(slots.at(name), samples.data(), count);
        } else if (op == "bad") {
            constexpr float nan = std::numeric_limits<float>::quiet_NaN(),
                            inf = std::numeric_limits<float>::infinity();
            std::vector<float> samples;
            for (std::size_t i = 0; i < count; ++i)
                samples.insert(samples.end(), {i % 2 ? -inf : nan, i % 2 ? nan : inf});
            mix.write(slots.at(name), samples.data(), count);
        } else if (op == "hole") {
            mix.write(slots.at(name), nullptr, count);
        } else if (op == "advance") {
            mix.advance(count);
        } else if (op == "backlog") {
            mix.holdForBacklog(name == "on");
        } else {
            FAIL() << "unknown step";
        }
        if (emittedAfter >= 0) {
            EXPECT_EQ(mix.position(), std::uint64_t(emittedAfter));
            EXPECT_EQ(out.left.size(), std::size_t(emittedAfter));
        }
    }
    EXPECT_EQ(out.left, c.expected);
    EXPECT_TRUE(out.interleavedWell);
    for (std::size_t frames : out.calls)
        EXPECT_LE(frames, kLayout.ringFrames);
}

const Case kCases[] = {
    {"no inputs: silence at the clock's rate", {"advance 3 =3", "advance 5 =8"}, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"two inputs summed frame by frame, once the clock has reached them",
     {"join A", "join B", "write A 3 =0", "write B 3 =0", "advance 3 =3", "write A 3 =3", "write B 2 =3",
      "advance 3 =5", "write B 1 =6"},
     {11, 22, 33, 44, 55, 66}},
    {"an input joins and leaves mid-stream: no gap, and the line ends level with the clock",
     {"advance 2 =2", "join A", "advance 1 =3", "write A 2 =3", "advance 1 =4", "advance 1 =5", "leave A =5",
      "advance 2 =7"},
     {0, 0, 0, 1, 2, 0, 0}},
    {"a late input holds the line while within the bound",
     {"join A", "join B", "write A 2 =0", "write B 1 =0", "advance 3 =1", "write A 2 =1", "write B 1 =2",
      "advance 1 =2", "write B 2 =4"},
     {11, 22, 33, 44}},
    {"an input further behind than the bound stops holding; its next data comes in at the clock, none lost",
     {"join A", "join B", "write A 1 =0", "write B 1 =0", "advance 1 =1", "write B 5 =1", "advance 6 =6",
      "write A 1 =6", "write B 1 =7", "advance 1 =7", "write B 1 =8"},
     {11, 20, 30, 40, 50, 60, 70, 82}},
    // PipeWire hands some inputs' data out in bursts up to a second or more late. Handing the
    // frames a stalled input owes out at once would overrun the reader's pipe.
    {"a stalled input holds the line up to the bound; then the line catches up at one and a half times the clock's "
     "pace, and the input's next data comes in at the clock",
     {"join A", "write A 2 =0", "advance 2 =2", "advance 4 =2", "advance 1 =4", "advance 1 =6", "write A 1 =6",
      "advance 2 =9", "write A 1 =9", "advance 1 =10"},
     {1, 2, 0, 0, 0, 0, 0, 0, 3, 4}},
    {"an input that joins while the line waits behind the clock starts at the clock, so it cannot keep the line "
     "behind",
     {"join A", "write A 1 =0", "advance 4 =1", "join B", "write B 2 =1", "write A 3 =4", "advance 2 =4",
      "write A 2 =6"},
     {1, 2, 3, 4, 15, 26}},
    {"a sample that is not a number or is infinite is silence for its input alone",
     {"join A", "join B", "write B 3 =0", "write A 1 =0", "bad A 1 =0", "write A 1 =0", "advance 3 =3"},
     {11, 20, 32}},
    {"a paused input stops holding at once and resumes where the line is",
     {"join A", "write A 2 =0", "advance 2 =2", "pause A =2", "advance 3 =5", "write A 1 =5", "advance 1 =6"},
     {1, 2, 0, 0, 0, 3}},
    // A server that hands an application's audio out faster than the sink plays it.
    {"an input more than its ring ahead of the clock: what does not fit is dropped, the line keeps to the clock",
     {"join A", "write A 12 =0", "advance 10 =8", "advance 4 =14", "leave A =14"},
     {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}},
    {"a hole is silence that holds the line",
     {"join A", "join B", "write A 1 =0", "write B 1 =0", "advance 1 =1", "hole A 2 =1", "advance 3 =1",
      "write B 1 =2", "write A 1 =2", "write B 1 =3", "write B 1 =4"},
     {11, 20, 30, 42}},
    {"a leaving input's frames still go out; its slot is free after them, and the pool refuses until then",
     {"join A", "join B", "write B 1 =0", "write A 1 =0", "leave A =0", "join C full", "write C 1 =0", "advance 1 =1",
      "join C", "write C 1 =1", "write B 1 =1", "advance 1 =2"},
     {11, 220}},
    // After a hold-up PipeWire hands over the clock's backlog first, then each input's.
    {"in a hold-up's backlog every input holds the line however far behind, and each lands at its own position",
     {"join A", "join B", "write A 1", "write B 1", "advance 1 =1", "backlog on", "advance 6 =1", "write A 6 =1",
      "write B 3 =4", "write B 3 =7", "backlog off =7", "advance 1 =7", "write A 1 =7", "write B 1 =8"},
     {11, 22, 33, 44, 55, 66, 77, 88}},
    {"the same backlog without the hold-up's rule: the inputs stop holding and come in at the clock",
     {"join A", "join B", "write A 1", "write B 1", "advance 1 =1", "advance 6 =7", "write A 6 =7", "write B 3 =7"},
     {11, 0, 0, 0, 0, 0, 0}},
    {"a backlog goes out as it comes, not at the catch-up's pace",
     {"join A", "write A 1", "advance 1 =1", "backlog on", "advance 1 =1", "advance 1 =1", "advance 1 =1",
      "advance 1 =1", "write A 4 =5"},
     {1, 2, 3, 4, 5}},
};

class InputMixCase : public testing::TestWithParam<Case> {};

TEST_P(InputMixCase, Mixes) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, InputMixCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(InputMix, ResetFreesEverySlotAndStartsTheLineAgain) {
    Collected out;
    InputMix mix(kLayout, Collected::take, &out);
    const float samples[] = {1, -1, 2, -2};
    mix.write(mix.join(), samples, 2);
    (void)mix.join();
    mix.advance(5);
    mix.reset();
    EXPECT_EQ(mix.position(), 0u);
    EXPECT_EQ(mix.clock(), 0u);
    EXPECT_NE(mix.join(), InputMix::kNoSlot);
    EXPECT_NE(mix.join(), InputMix::kNoSlot);
    mix.advance(3);
    EXPECT_EQ(out.left, (std::vector<float>{1, 2, 0, 0, 0}));  // the line held for the input before
}

// A coarse clock: the line follows the data as it comes, but never more than the lead past the clock.
TEST(InputMix, TheLineRunsAheadOfTheClockByTheLeadAtMost) {
    Collected out;
    InputMix mix({2, 2, 8, 4, 3}, Collected::take, &out);
    const InputMix::Slot a = mix.join();
    std::vector<float> samples;
    for (float value = 1; value <= 10; ++value)
        samples.insert(samples.end(), {value, -value});
    mix.write(a, samples.data(), 5);
    EXPECT_EQ(mix.position(), 3u);
    mix.advance(2);
    EXPECT_EQ(mix.position(), 5u);
    mix.write(a, samples.data() + 10, 5);
    EXPECT_EQ(mix.position(), 5u);
    mix.advance(5);
    EXPECT_EQ(mix.position(), 10u);
    EXPECT_EQ(out.left, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// What the mix says of each stretch it hands out: faster than real time (a paced catch-up, a
// backlog) or not.
TEST(InputMix, TellsWhatItHandsOutFasterThanTheClock) {
    struct Seen {
        const InputMix* mix = nullptr;
        std::vector<bool> fast;
    } seen;
    InputMix mix(
        kLayout,
        [](void* context, const float*, std::size_t) {
            auto* s = static_cast<Seen*>(context);
            if (s->fast.empty() || s->fast.back() != s->mix->catchingUp())  // a stretch may come in pieces
                s->fast.push_back(s->mix->catchingUp());
        },
        &seen);
    seen.mix = &mix;
    const float samples[16] = {};
    const InputMix::Slot a = mix.join();
    mix.write(a, samples, 1);
    mix.advance(1);  // steady
    mix.advance(4);
    mix.advance(1);  // the input stalled past the bound: the line catches up at its pace
    mix.leave(a);
    mix.advance(10);  // nothing plays: the line follows the clock
    const InputMix::Slot b = mix.join();
    mix.write(b, samples, 1);
    mix.holdForBacklog(true);
    mix.advance(3);
    mix.write(b, samples, 2);  // a backlog, as it comes
    mix.holdForBacklog(false);
    mix.advance(1);
    mix.write(b, samples, 1);  // steady again
    EXPECT_EQ(seen.fast, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_FALSE(mix.catchingUp());
}

// Random joins, leaves, pauses, writes, holes and ticks, the inputs never a ring ahead: the line
// never runs more than the lead ahead of the clock nor falls more than the bound behind it, and once all inputs have
// left and the clock has moved on, the line is level with it and every frame written came out exactly once
// (whole-number samples: exact sums).
TEST(InputMix, RandomScriptsLoseNothingAndKeepToTheClock) {
    constexpr InputMix::Layout layout{1, 4, 256, 20, 10};
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        double outSum = 0;
        std::uint64_t outFrames = 0;
        struct Sums {
            double* sum;
            std::uint64_t* frames;
        } sums{&outSum, &outFrames};
        InputMix mix(
            layout,
            [](void* context, const float* samples, std::size_t frames) {
                auto* s = static_cast<Sums*>(context);
                for (std::size_t i = 0; i < frames; ++i)
                    *s->sum += samples[i];
                *s->frames += frames;
            },
            &sums);
        std::vector<InputMix::Slot> joined;
        double inSum = 0;
        std::vector<float> samples(20);
        for (int step = 0; step < 300; ++step) {
            const unsigned op = random() % 10;
            if (op == 0) {
                const InputMix::Slot slot = mix.join();
                if (slot != InputMix::kNoSlot)
                    joined.push_back(slot);
            } else if (op == 1 && !joined.empty()) {
                const std::size_t which = random() % joined.size();
                mix.leave(joined[which]);
                joined.erase(joined.begin() + long(which));
            } else if (op == 2 && !joined.empty()) {
                mix.pause(joined[random() % joined.size()]);
            } else if (op <= 6 && !joined.empty()) {
                const std::size_t frames = random() % samples.size();
                const bool hole = op == 3;
                for (std::size_t i = 0; i < frames; ++i) {
                    samples[i] = float(random() % 7 + 1);
                    inSum += hole ? 0 : samples[i];
                }
                mix.write(joined[random() % joined.size()], hole ? nullptr : samples.data(), frames);
            } else {
                mix.advance(random() % 40);
            }
            ASSERT_GE(mix.position() + layout.maxLagFrames, mix.clock());
            ASSERT_LE(mix.position(), mix.clock() + layout.leadFrames);
            ASSERT_EQ(outFrames, mix.position());
        }
        for (InputMix::Slot slot : joined)
            mix.leave(slot);
        mix.advance(std::size_t(mix.position()) + layout.ringFrames);
        EXPECT_EQ(mix.position(), mix.clock());
        EXPECT_EQ(outSum, inSum);
        EXPECT_NE(mix.join(), InputMix::kNoSlot);
    }
}

}  // namespace
