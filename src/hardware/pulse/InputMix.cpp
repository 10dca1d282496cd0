#include "InputMix.h"

#include <algorithm>

namespace quillcast::pulse {

InputMix::InputMix(const Layout& wanted, Output output, void* context)
    : layout{wanted.channels, wanted.inputs, std::max<std::size_t>(wanted.ringFrames, 2),
             std::min(wanted.maxLagFrames, std::max<std::size_t>(wanted.ringFrames, 2) - 1), wanted.leadFrames},
      output(output),
      context(context),
      inputs(wanted.inputs),
      rings(this->layout.inputs * this->layout.ringFrames * this->layout.channels),
      mix(this->layout.ringFrames * this->layout.channels) {}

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
    // Never behind the line: a new or stalled input starts again where the line is.
    if (input.end < emitted)
        input.end = emitted;
    input.state = State::live;
    while (frames > 0) {
        // An input that runs a whole ring ahead of the line (of the clock, since the line never
        // passes it) delivers faster than the sink plays: what does not fit is dropped.
        const std::size_t room = layout.ringFrames - std::size_t(input.end - emitted);
        if (room == 0)
            break;
        const std::size_t piece = std::min(frames, room);
        store(slot, input.end, samples, piece);
        input.end += piece;
        frames -= piece;
        if (samples)
            samples += piece * layout.channels;
        update();
    }
}

void InputMix::advance(std::size_t frames) {
    clockFrames += frames;
    update();
}

void InputMix::reset() {
    for (Input& input : inputs)
        input = {};
    emitted = clockFrames = 0;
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
            front - input.end <= layout.maxLagFrames)
            target = std::min(target, input.end);
    if (target > emitted)
        emitTo(target);
}

void InputMix::emitTo(std::uint64_t target) {
    while (emitted < target) {
        const std::size_t frames = std::size_t(std::min<std::uint64_t>(target - emitted, layout.ringFrames));
        bool first = true;
        for (Slot slot = 0; slot < inputs.size(); ++slot) {
            if (inputs[slot].state != State::free && inputs[slot].end > emitted) {
                addTo(mix.data(), slot, frames, first);
                first = false;
            }
        }
        if (first)
            std::fill_n(mix.data(), frames * layout.channels, 0.0f);
        output(context, mix.data(), frames);
        emitted += frames;
        for (Input& input : inputs)
            if (input.state == State::leaving && input.end <= emitted)
                input.state = State::free;
    }
}

void InputMix::store(Slot slot, std::uint64_t at, const float* samples, std::size_t frames) {
    const std::size_t channels = layout.channels;
    float* ring = rings.data() + slot * layout.ringFrames * channels;
    std::size_t index = std::size_t(at % layout.ringFrames);
    while (frames > 0) {
        const std::size_t piece = std::min(frames, layout.ringFrames - index);
        if (samples) {
            std::copy_n(samples, piece * channels, ring + index * channels);
            samples += piece * channels;
        } else {
            std::fill_n(ring + index * channels, piece * channels, 0.0f);
        }
        frames -= piece;
        index = 0;
    }
}

// The input's frames from the line on, at most `frames` of them; the first input to be mixed
// copies, and fills what it lacks with silence.
void InputMix::addTo(float* out, Slot slot, std::size_t frames, bool first) {
    const std::size_t channels = layout.channels;
    const float* ring = rings.data() + slot * layout.ringFrames * channels;
    const std::size_t have = std::size_t(std::min<std::uint64_t>(frames, inputs[slot].end - emitted));
    std::size_t index = std::size_t(emitted % layout.ringFrames);
    float* to = out;
    for (std::size_t left = have; left > 0;) {
        const std::size_t piece = std::min(left, layout.ringFrames - index);
        const float* from = ring + index * channels;
        const std::size_t samples = piece * channels;
        if (first) {
            std::copy_n(from, samples, to);
        } else {
            for (std::size_t i = 0; i < samples; ++i)
                to[i] += from[i];
        }
        to += samples;
        left -= piece;
        index = 0;
    }
    if (first)
        std::fill(to, out + frames * channels, 0.0f);
}

}  // namespace quillcast::pulse
