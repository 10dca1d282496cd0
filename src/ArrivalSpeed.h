// The speed rule: whether the frames arrive at the rate their headers carry. A tap made while a
// headset switches to its call profile can label 24 kHz audio as 48 kHz, and no property need
// change after start; only the clock tells. Logic over the times it is handed, in the house style
// of DeliveryWatch.
//
//   tap queue   the IO block pushes each delivery (when it came, its frame count, its sample time
//               and marks) into ArrivalLog, a fixed ring: relaxed and release stores, no lock, no
//               allocation; a full ring drops the delivery and says so
//   main queue  the delivery timer drains the ring into ArrivalSpeed once a second and asks it
//
// Arrival is cut into stretches, as the inspector cuts a stream (ArrivalStretch.h): wherever
// nothing came for a quarter of a second (an idle device, a hold-up), at a jump of the sample time
// (lost or paused audio), at a delivery the back end marks kDeliveryBacklog (kept audio handed out
// faster than real time: its arrival says nothing of the device), where the ring ran full, and at
// the helper's own hold-up. A stretch's rate is measured between the middles of its first half
// second (after a quarter to settle) and its last, over the latest kSpanSeconds at most; the run is
// over when a stretch of at least kMinSeconds shows a rate kReportShare or more from the headers'
// and its middle lies on the line between its ends (one rate all along).
//
// Why these numbers: each end point may be up to kLatenessAllowance (0.1 s) late, so over 10 s a
// rate is known to within 2 %: a true rate within 3 % then measures within 5 %, never 6 %, while
// 44.1 kHz under a 48 kHz label (8 % slow) measures at least 6 %, and a call profile's 24 kHz
// (50 %) or 16 kHz far more. 10 s is soon enough for a caption (the run ends about 11 s into the
// wrong speed) and long against a device's start or a burst of scheduling.
#pragma once

#include "ArrivalStretch.h"
#include "LostAudio.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace quillcast {

struct Arrival {
    HostUsec time = 0;
    std::int64_t frames = 0;
    Float64 sampleTime = 0;
    bool timed = false;    // sampleTime is valid
    bool backlog = false;  // kDeliveryBacklog
};

// Single producer (the tap queue), single consumer (the main queue).
class ArrivalLog {
public:
    static constexpr std::size_t kCapacity = 1024;  // 10 s of 10 ms deliveries; drained every second

    void push(const Arrival& arrival) {
        const std::uint64_t head = written.load(std::memory_order_relaxed);
        if (head - read.load(std::memory_order_acquire) >= kCapacity) {
            overflowed.store(true, std::memory_order_relaxed);
            return;
        }
        slots[head % kCapacity] = arrival;
        written.store(head + 1, std::memory_order_release);
    }

    // Hands each logged arrival to `take`, oldest first; true if some were dropped meanwhile.
    template <class Take>
    bool drain(Take&& take) {
        const bool dropped = overflowed.exchange(false, std::memory_order_relaxed);
        const std::uint64_t head = written.load(std::memory_order_acquire);
        std::uint64_t tail = read.load(std::memory_order_relaxed);
        for (; tail != head; ++tail)
            take(slots[tail % kCapacity]);
        read.store(tail, std::memory_order_release);
        return dropped;
    }

private:
    std::array<Arrival, kCapacity> slots{};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<bool> overflowed{false};
};

class ArrivalSpeed {
public:
    static constexpr double kMinSeconds = 10;
    static constexpr double kSpanSeconds = 20;
    static constexpr double kReportShare = 0.06;

    explicit ArrivalSpeed(std::uint32_t headerRate) : rate(headerRate) {}

    // Each delivery, in the order they came.
    void arrived(const Arrival& arrival);
    // Whatever came before says nothing about what comes after: a ring that ran full, a hold-up.
    void cut();
    // True once a steady stretch shows the wrong speed: the run is over.
    bool wrongSpeed() const;

    // The rate the open stretch measures now, and over how many seconds (0: none yet).
    double measuredRate() const;
    double measuredSeconds() const;

private:
    void add(const arrival::Point& point);

    const double rate;
    bool open = false;
    HostUsec origin = 0;     // the stretch's first arrival
    HostUsec last = 0;       // the latest arrival
    double framesSoFar = 0;  // since the stretch's first arrival, before the latest
    Float64 nextSampleTime = 0;
    bool timed = false;
    double windowStart = 0;
    std::vector<arrival::Point> window;  // the half second under way
    std::deque<arrival::Point> blocks;   // each earlier half second's middle, over kSpanSeconds
    std::deque<arrival::Point> recent;   // the last half second
};

}  // namespace quillcast
