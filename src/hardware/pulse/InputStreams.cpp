#include "InputStreams.h"

namespace quillcast::pulse {

void InputStreams::prepare(const SinkInfo& recorded, const pa_sample_spec& format, InputMix::Output output,
                           void* context) {
    sink = recorded;
    spec = format;
    frameBytes = pa_frame_size(&spec);
    // An input may wait up to two seconds behind the front and still hold the line: PipeWire with
    // many streams hands some inputs' data out in bursts over a second late (sixteen players:
    // up to 1.4 s between two deliveries of one input). The line may run as far ahead of the clock as
    // the monitor's coarse fragment, so that the clock adds no delay. The ring (one for all inputs)
    // holds the wait and as much again for inputs that come back at the clock with their burst.
    const std::size_t fragment = pa_usec_to_bytes(kFragmentUsec, &spec) / frameBytes;
    mix.emplace(
        InputMix::Layout{spec.channels, kMaxInputs, 120 * fragment, 50 * fragment, kCoarseClockFragments * fragment},
        output, context);
    for (Input& input : inputs)
        input.owner = this;
}

void InputStreams::begin(const LoopLocked&) {
    if (!mix || !connection.ready())
        return;
    current = State::following;
    skipFrames = 0;
    sinkSuspended = false;
    mix->reset();
    // Inputs that come later are announced as events.
    if (pa_operation* operation = pa_context_get_sink_input_info_list(connection.context(), onInputInfo, this))
        pa_operation_unref(operation);
}

void InputStreams::end(const LoopLocked& held) {
    for (Input& input : inputs)
        if (input.index != PA_INVALID_INDEX)
            drop(held, input);
    if (mix)
        mix->reset();
    current = State::off;
    skipFrames = 0;
}

void InputStreams::inputEvent(const LoopLocked& held, pa_subscription_event_type_t kind, std::uint32_t index) {
    if (current != State::following)
        return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        if (Input* input = find(index))
            drop(held, *input);
        return;
    }
    // New, moved, corked or uncorked: what it is now decides. PipeWire names a new input's sink
    // only in a change that follows.
    look(held, index);
}

void InputStreams::advance(const LoopLocked&, std::size_t frames) {
    if (current == State::following)
        mix->advance(frames);
}

void InputStreams::suspend(const LoopLocked&, bool suspended) {
    sinkSuspended = suspended;
    if (suspended && mix)
        for (const Input& input : inputs)
            if (input.slot != InputMix::kNoSlot)
                mix->pause(input.slot);
}

void InputStreams::tidy(const LoopLocked& held) {
    for (Input& input : inputs)
        if (input.ended)
            drop(held, input);
}

void InputStreams::look(const LoopLocked&, std::uint32_t index) {
    if (pa_operation* operation = pa_context_get_sink_input_info(connection.context(), index, onInputInfo, this))
        pa_operation_unref(operation);
}

void InputStreams::judge(const LoopLocked& held, const pa_sink_input_info& info) {
    if (current != State::following)
        return;
    Input* input = find(info.index);
    if (info.sink != sink.index) {
        // Moved away (PipeWire keeps a moved input's monitor running from the other sink).
        if (input)
            drop(held, *input);
        return;
    }
    if (!input)
        follow(held, info.index);
    else if (info.corked && !input->ended)
        mix->pause(input->slot);
}

// One more input on the sink: its own stream, in the sink's format, on the sink's monitor.
void InputStreams::follow(const LoopLocked& held, std::uint32_t index) {
    Input* input = find(PA_INVALID_INDEX);
    const InputMix::Slot slot = input ? mix->join() : InputMix::kNoSlot;
    if (slot == InputMix::kNoSlot) {
        giveWay(held);
        return;
    }
    *input = {this, index, pa_stream_new(connection.context(), "Quillcast Application Audio", &spec, &sink.map), slot,
              false};
    pa_buffer_attr attributes;
    attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(pa_usec_to_bytes(kFragmentUsec, &spec));
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMIX_CHANNELS |
                                         PA_STREAM_NO_REMAP_CHANNELS);
    if (!input->stream || pa_stream_set_monitor_stream(input->stream, index) < 0) {
        // A server without per-input monitors.
        giveWay(held);
        return;
    }
    pa_stream_set_state_callback(input->stream, onStreamState, input);
    pa_stream_set_read_callback(input->stream, onReadable, input);
    if (pa_stream_connect_record(input->stream, sink.monitor.c_str(), &attributes, flags) < 0)
        giveWay(held);
}

// Callbacks go first, so the loop thread never calls into a stream on its way out.
void InputStreams::drop(const LoopLocked&, Input& input) {
    if (input.slot != InputMix::kNoSlot)
        mix->leave(input.slot);
    if (input.stream) {
        pa_stream_set_state_callback(input.stream, nullptr, nullptr);
        pa_stream_set_read_callback(input.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(input.stream)))
            pa_stream_disconnect(input.stream);
        pa_stream_unref(input.stream);
    }
    input = {this};
}

// The sink's monitor takes over where the mix has got to: every input's delivered audio goes out
// first, and the monitor's frames that the mix had already covered are dropped.
void InputStreams::giveWay(const LoopLocked& held) {
    for (Input& input : inputs)
        if (input.index != PA_INVALID_INDEX || input.stream)
            drop(held, input);
    skipFrames = std::size_t(mix->position() > mix->clock() ? mix->position() - mix->clock() : 0);
    current = State::fallback;
}

InputStreams::Input* InputStreams::find(std::uint32_t index) {
    for (Input& input : inputs)
        if (input.index == index && (index != PA_INVALID_INDEX || !input.stream))
            return &input;
    return nullptr;
}

void InputStreams::onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    if (eol == 0 && info)
        static_cast<InputStreams*>(userdata)->judge(onLoop, *info);
}

// An ended input (it stopped playing, or moved on a server that ends its monitor then) leaves at
// once; its stream goes at the next tidy.
void InputStreams::onStreamState(pa_stream* stream, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* input = static_cast<Input*>(userdata);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || input->ended)
        return;
    input->ended = true;
    input->owner->mix->leave(input->slot);
    input->slot = InputMix::kNoSlot;
}

// The audio path: no allocation, no lock beyond the one the loop holds.
void InputStreams::onReadable(pa_stream* stream, std::size_t, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* input = static_cast<Input*>(userdata);
    InputStreams* self = input->owner;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole is silence that holds the line like data.
        if (input->slot != InputMix::kNoSlot && !self->sinkSuspended)
            self->mix->write(input->slot, static_cast<const float*>(data), bytes / self->frameBytes);
        pa_stream_drop(stream);
    }
}

}  // namespace quillcast::pulse
