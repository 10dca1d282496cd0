// A hold-up's backlog on its way to the IO block, at a pace a reader takes, as logic over a clock
// it is handed (microseconds of a monotonic clock) and no sound server.
//
// After a hold-up the server hands over seconds of audio within milliseconds. Handed to the writer
// as it comes, most of it would find the reader's pipe full and be dropped as whole chunks (a pipe
// of 64 KiB holds a third of a second of mono at 48 kHz). So it waits here and goes out at ten
// times real time: the most a server keeps (10.9 s of 48 kHz stereo) in 1.1 s, while each tick's
// share (0.1 s of audio) leaves the reader three ticks to empty its pipe. Audio that comes while
// the queue holds any goes behind it, so the order stays.
//
// No allocation after prepare(). Not thread-safe: one thread (the pulse loop) makes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quillcast::pulse {

class BacklogQueue {
public:
    using Usec = std::uint64_t;

    static constexpr std::uint64_t kPace = 10;  // times real time
    static constexpr Usec kTickUsec = 10'000;

    // Room for `capacityBytes` of whole frames of `frameBytes`, at `rate` frames a second.
    void prepare(std::size_t capacityBytes, std::size_t frameBytes, std::uint32_t rate);
    bool empty() const { return held == 0; }
    // Adds `bytes` (null data: silence) behind what waits. False, with nothing added, without room.
    bool push(const void* data, std::size_t bytes);
    // The next piece due by `now`, at most `most` bytes and in one piece of memory; none (0 bytes)
    // when nothing is due. Valid until the next call; pop() takes it out.
    std::pair<const void*, std::size_t> next(Usec now, std::size_t most) const;
    // The next piece, due or not.
    std::pair<const void*, std::size_t> next() const;
    void pop(Usec now, std::size_t bytes);
    void clear();

private:
    // What may go out by `now`, in frames x 1e6: the pace's share of the time since the last
    // piece, at most a tick's share, so that time in which nothing waited makes no burst.
    std::uint64_t credit(Usec now) const;
    std::uint64_t most() const { return kTickUsec * rate * kPace; }

    // Left unwritten until a backlog comes, so that it costs no resident memory before.
    std::unique_ptr<unsigned char[]> ring;
    std::size_t size = 0;
    std::size_t frameBytes = 1;
    std::uint32_t rate = 0;
    std::size_t head = 0;  // the oldest byte
    std::size_t held = 0;
    Usec creditAt = 0;
    std::uint64_t creditThen = 0;  // at creditAt
};

}  // namespace quillcast::pulse
