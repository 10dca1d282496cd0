#include "InputMix.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillcast::pulse {

InputMix::InputMix(const Layout& wanted, Output output, void* context)
    : layout{wanted.channels, wanted.inputs, std::max<std::size_t>(wanted.ringFrames, 2),
             std::min(wanted.maxLagFrames, std::max<std::size_t>(wanted.ringFrames, 2) - 1), wanted.leadFrames},
      output(output),
      context(context),
      inputs(wanted.inputs),
      ring(this->layout.ringFrames * this->layout.channels) {}

InputMix::Slot InputMix::join() {
    for (Slot slot = 0; slot < inputs.size(); ++slot) {
        if (inputs[slot].state == State::free) {
            inputs[slot] = {State::waiting, emitted};
            return slot;
        }
    }
    return kNoSlot;
}

void InputMix::leave(Slot slot) {
    if (slot >= inputs.size() || inputs[slot].state == State::free)
        return;
    Input& input = inputs[slot];
    input.state = input.end > emitted ? State::leaving : State::free;
    update();
}

void InputMix::pause(Slot slot) {
    if (slot >= inputs.size() || inputs[slot].state != State::live)
        return;
    inputs[slot].state = State::waiting;
    update();
}

void InputMix::write(Slot slot, const float* samples, std::size_t frames) {
    if (slot >= inputs.size() || inputs[slot].state == State::free || inputs[slot].state == State::leaving)
        return;
    Input& input = inputs[slot];
    // Never behind the line. A new or paused input starts where the sink is now, and so does one
    // the line has passed: started at a line that waits behind the clock, it would keep the line
    // that far behind for as long as it plays.
    if (input.state == State::waiting || input.end < emitted)
        input.end = std::max({input.end, emitted, clockFrames});
    input.state = State::live;
    while (frames > 0) {
        // An input that runs a whole ring ahead of the line (of the clock, since the line never
        // passes it) delivers faster than the sink plays: what does not fit is dropped.
        const std::size_t room = layout.ringFrames - std::size_t(input.end - emitted);
        if (room == 0)
            break;
        const std::size_t piece = std::min(frames, room);
        if (samples)
            addToRing(input.end, samples, piece);
        input.end += piece;
        frames -= piece;
        if (samples)
            samples += piece * layout.channels;
        update();
    }
}

void InputMix::advance(std::size_t frames) {
    clockFrames += frames;
    catchUpTo = emitted + frames + (frames + 1) / 2;
    update();
}

void InputMix::holdForBacklog(bool on) {
    if (backlog == on)
        return;
    backlog = on;
    update();
}

void InputMix::reset() {
    for (Input& input : inputs)
        input = {};
    emitted = clockFrames = catchUpTo = 0;
    backlog = false;
    std::fill(ring.begin(), ring.end(), 0.0f);
}

// Moves the line up to the front, or to the first frame before it that a holding input still owes.
void InputMix::update() {
    std::uint64_t front = clockFrames;
    for (const Input& input : inputs)
        if (input.state != State::free)
            front = std::max(front, input.end);
    front = std::min(front, clockFrames + layout.leadFrames);
    std::uint64_t target = front;
    for (const Input& input : inputs)
        if (input.state == State::live && input.end >= emitted && input.end < front &&
            (backlog || front - input.end <= layout.maxLagFrames))
            target = std::min(target, input.end);
    // Behind the clock, the line catches up at one and a half times its pace, never in one burst
    // (the reader's pipe holds about a third of a second), and never falls more than maxLag behind.
    // A backlog goes out as its inputs deliver it, a fragment of the slowest at a time.
    bool paced = false;
    if (!backlog && catchUpTo < clockFrames) {
        const std::uint64_t bound = std::max(catchUpTo, clockFrames - std::min(clockFrames, layout.maxLagFrames));
        paced = bound < target;
        target = std::min(target, bound);
    }
    if (target > emitted) {
        handingFast = backlog || paced;
        emitTo(target);
        handingFast = false;
    }
}

// Each stretch of the ring goes out as it is, and is silence again for the frames a ring later.
void InputMix::emitTo(std::uint64_t target) {
    const std::size_t channels = layout.channels;
    while (emitted < target) {
        const std::size_t index = std::size_t(emitted % layout.ringFrames);
        const std::size_t frames = std::size_t(std::min<std::uint64_t>(target - emitted, layout.ringFrames - index));
        float* from = ring.data() + index * channels;
        output(context, from, frames);
        std::fill_n(from, frames * channels, 0.0f);
        emitted += frames;
        for (Input& input : inputs)
            if (input.state == State::leaving && input.end <= emitted)
                input.state = State::free;
    }
}

// An input's samples are summed where they belong as they come. A sample that is not a number, or
// is infinite, is that input's silence: in the sum it would take every other input's sample at
// that instant with it.
void InputMix::addToRing(std::uint64_t at, const float* samples, std::size_t frames) {
    const std::size_t channels = layout.channels;
    std::size_t index = std::size_t(at % layout.ringFrames);
    while (frames > 0) {
        const std::size_t piece = std::min(frames, layout.ringFrames - index);
        float* to = ring.data() + index * channels;
        const std::size_t count = piece * channels;
        for (std::size_t i = 0; i < count; ++i) {
            const float x = samples[i];
            to[i] += std::fabs(x) <= std::numeric_limits<float>::max() ? x : 0.0f;
        }
        samples += count;
        frames -= piece;
        index = 0;
    }
}

}  // namespace quillcast::pulse
