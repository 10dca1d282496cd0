/*
 * Keeps audio in a ring of whole frames and meters what leaves it. push() copies in behind the
 * held bytes, next() shows the oldest contiguous piece without taking it, and pop() removes it and
 * charges its frames against the credit.
 */
#include "BacklogQueue.h"

#include <algorithm>
#include <cstring>

namespace quillcast::pulse {

void BacklogQueue::prepare(std::size_t capacityBytes, std::size_t bytesPerFrame, std::uint32_t frameRate) {
    frameBytes = std::max<std::size_t>(bytesPerFrame, 1);
    rate = frameRate;
    size = capacityBytes - capacityBytes % frameBytes;
    ring.reset(new unsigned char[size]);
    clear();
}

bool BacklogQueue::push(const void* data, std::size_t bytes) {
    bytes -= bytes % frameBytes;
    // The size test also keeps the modulo below from dividing by zero.
    if (size == 0 || bytes > size - held)
        return false;
    for (std::size_t at = (head + held) % size, left = bytes; left > 0;) {
        const std::size_t piece = std::min(left, size - at);
        if (data) {
            std::memcpy(ring.get() + at, data, piece);
            data = static_cast<const unsigned char*>(data) + piece;
        } else {
            std::memset(ring.get() + at, 0, piece);
        }
        left -= piece;
        at = 0;
    }
    held += bytes;
    return true;
}

std::uint64_t BacklogQueue::credit(Usec now) const {
    const Usec since = std::min(now > creditAt ? now - creditAt : 0, kTickUsec);
    // At 48 kHz, 5 ms adds 5,000 * 48,000 * 10 = 2.4e9, or 2,400 frames.
    return std::min(most(), creditThen + since * rate * kPace);
}

std::pair<const void*, std::size_t> BacklogQueue::next(Usec now, std::size_t most) const {
    // The fraction of a frame cut off here stays in the credit, as pop() charges whole frames.
    const std::size_t due = std::size_t(credit(now) / 1'000'000) * frameBytes;
    const std::size_t bytes = std::min({held, size - head, most - most % frameBytes, due});
    return {ring.get() + head, bytes};
}

std::pair<const void*, std::size_t> BacklogQueue::next() const {
    return {ring.get() + head, std::min(held, size - head)};
}

void BacklogQueue::pop(Usec now, std::size_t bytes) {
    bytes = std::min(bytes - bytes % frameBytes, held);
    if (bytes == 0)
        return;
    head = (head + bytes) % size;
    held -= bytes;
    const std::uint64_t spent = std::uint64_t(bytes / frameBytes) * 1'000'000;
    creditThen = credit(now);
    // Stops at zero: a piece taken before it was due leaves no debt.
    creditThen -= std::min(creditThen, spent);
    creditAt = now;
}

void BacklogQueue::clear() {
    head = held = 0;
    creditAt = 0;
    creditThen = most();
}

}  // namespace quillcast::pulse
