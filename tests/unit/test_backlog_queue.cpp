// A hold-up's backlog handed out at its pace, at 1000 frames a second of one float each: a tick's
// share is 100 frames, ten times real time.
#include "hardware/pulse/BacklogQueue.h"

#include <gtest/gtest.h>

#include <vector>

using quillcast::pulse::BacklogQueue;

namespace {

constexpr std::uint32_t kRate = 1000;
constexpr std::size_t kFrame = sizeof(float);

// Everything due by `now`, in pieces of at most `most` frames, taken out.
std::vector<float> take(BacklogQueue& queue, BacklogQueue::Usec now, std::size_t most = 1000) {
    std::vector<float> out;
    for (auto piece = queue.next(now, most * kFrame); piece.second > 0; piece = queue.next(now, most * kFrame)) {
        const auto* samples = static_cast<const float*>(piece.first);
        out.insert(out.end(), samples, samples + piece.second / kFrame);
        queue.pop(now, piece.second);
    }
    return out;
}

std::vector<float> counting(float from, std::size_t frames) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = from + float(i);
    return samples;
}

TEST(BacklogQueue, GoesOutAtTenTimesRealTimeInOrderAcrossTheRingsEnd) {
    BacklogQueue queue;
    queue.prepare(700 * kFrame, kFrame, kRate);
    constexpr BacklogQueue::Usec origin = 1'000'000'000;
    const std::vector<float> first = counting(0, 500), second = counting(500, 500);
    ASSERT_TRUE(queue.push(first.data(), first.size() * kFrame));
    EXPECT_EQ(take(queue, origin).size(), 100u);  // a tick's share at once
    EXPECT_EQ(take(queue, origin).size(), 0u);
    EXPECT_EQ(take(queue, origin + 5'000).size(), 50u);
    EXPECT_FALSE(queue.push(second.data(), second.size() * kFrame));  // no room: nothing added
    ASSERT_TRUE(queue.push(second.data(), 300 * kFrame));             // past the ring's end
    std::vector<float> out = counting(0, 150);
    for (BacklogQueue::Usec at = origin + 10'000; !queue.empty(); at += 10'000) {
        const std::vector<float> piece = take(queue, at, 40);
        EXPECT_LE(piece.size(), 100u);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(out, counting(0, 800));
}

TEST(BacklogQueue, TimeWithNothingWaitingMakesNoBurst) {
    BacklogQueue queue;
    queue.prepare(2000 * kFrame, kFrame, kRate);
    const std::vector<float> samples(1000, 1.0f);
    ASSERT_TRUE(queue.push(samples.data(), 50 * kFrame));
    EXPECT_EQ(take(queue, 1'000'000).size(), 50u);
    ASSERT_TRUE(queue.push(samples.data(), samples.size() * kFrame));
    EXPECT_EQ(take(queue, 60'000'000).size(), 100u);  // a minute later: still a tick's share
    const auto rest = queue.next();                   // what waits, due or not
    EXPECT_EQ(rest.second, 900 * kFrame);
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

}  // namespace
