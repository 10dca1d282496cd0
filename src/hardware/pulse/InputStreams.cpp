#include "InputStreams.h"

#include <algorithm>
#include <cstring>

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
    // holds the wait and as much again for inputs that come back at the clock with their burst, and
    // besides the wait a whole backlog of one input, which may come before another's starts.
    const std::size_t fragment = pa_usec_to_bytes(kFragmentUsec, &spec) / frameBytes;
    const std::size_t wait = 50 * fragment;
    const std::size_t ring = std::max(120 * fragment, kServerBufferBytes / frameBytes + wait);
    mix.emplace(InputMix::Layout{spec.channels, kSlots, ring, wait, kCoarseClockFragments * fragment}, output,
                context);
    for (Entry& entry : entries)
        entry.owner = this;
}

void InputStreams::begin(const LoopLocked& held) {
    if (!mix || !connection.ready())
        return;
    current = State::following;
    skipFrames = 0;
    holdUp = HoldUp(spec.rate);
    lastAwake = 0;
    connection.freeTimer(held, awakeTimer);
    awakeTimer = connection.newTimer(held, pa_rtclock_now() + kAwakeUsec, onAwakeTimer, this);
    lostFrames = 0;
    returning = sinkSuspended = false;
    mix->reset();
    policy.begin();
    // Which server it is decides before any input is followed: its answer comes first.
    lookAround = monitorAlone = false;
    if (pa_operation* operation = pa_context_get_server_info(connection.context(), onServerInfo, this))
        pa_operation_unref(operation);
    // Inputs that come later are announced as events.
    if (pa_operation* operation = pa_context_get_sink_input_info_list(connection.context(), onListInfo, this))
        pa_operation_unref(operation);
}

void InputStreams::end(const LoopLocked& held) {
    connection.freeTimer(held, awakeTimer);
    for (Entry& entry : entries)
        close(held, entry);
    if (mix)
        mix->reset();
    current = State::off;
    skipFrames = 0;
    returning = false;
    relisting = relistAgain = false;
}

void InputStreams::inputEvent(const LoopLocked& held, pa_subscription_event_type_t kind, std::uint32_t index) {
    if (current == State::off || monitorAlone)
        return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        policy.removed(pa_rtclock_now(), index);
        carryOut(held);
        return;
    }
    // New, moved, corked or uncorked: what it is now decides. PipeWire names a new input's sink
    // only in a change that follows.
    look(held, index);
}

void InputStreams::sinkEvent(const LoopLocked&) {
    if (current == State::off || monitorAlone)
        return;
    if (relisting) {
        relistAgain = true;
        return;
    }
    if (pa_operation* operation = pa_context_get_sink_input_info_list(connection.context(), onRelistInfo, this)) {
        pa_operation_unref(operation);
        relisting = true;
        relistAgain = false;
    }
}

void InputStreams::tick(const LoopLocked& held) {
    awake(held);
    if (current == State::off || monitorAlone)
        return;
    const FollowPolicy::Usec due = policy.due();
    if (due != 0 && pa_rtclock_now() >= due) {
        policy.tick(pa_rtclock_now());
        carryOut(held);
    }
    if (returning && skipFrames == 0)
        takeOver(held);
    if (lookAround && policy.knowsAny() && pa_rtclock_now() >= nextLookAround) {
        nextLookAround = pa_rtclock_now() + kLookAroundUsec;
        sinkEvent(held);
    }
}

void InputStreams::advance(const LoopLocked&, std::size_t frames) {
    if (current == State::following)
        mix->advance(frames);
}

void InputStreams::delivered(const LoopLocked&, std::size_t frames) {
    lostFrames += std::size_t(holdUp.clocked(lastAwake, frames));
}

// Every data callback and tick comes here first, so a hold-up is seen before any of its backlog
// is used: for its window the mix waits for every input's backlog, however far the clock's has run
// ahead. Where the sink's monitor is the capture its backlog goes to the owner as it comes.
void InputStreams::awake(const LoopLocked&) {
    lastAwake = pa_rtclock_now();
    (void)holdUp.awake(lastAwake);
    if (mix)
        mix->holdForBacklog(current == State::following && holdUp.inBacklog(lastAwake));
}

void InputStreams::onAwakeTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<InputStreams*>(userdata);
    self->awake(onLoop);
    self->connection.restartTimer(onLoop, self->awakeTimer, pa_rtclock_now() + kAwakeUsec);
}

void InputStreams::suspend(const LoopLocked&, bool suspended) {
    sinkSuspended = suspended;
    if (suspended && mix)
        for (const Entry& entry : entries)
            if (entry.slot != InputMix::kNoSlot)
                mix->pause(entry.slot);
}

void InputStreams::carryOut(const LoopLocked& held) {
    FollowPolicy::Action action{};
    while (policy.take(action)) {
        switch (action.kind) {
        case FollowPolicy::Action::open: open(held, action.input); break;
        case FollowPolicy::Action::close:
            if (Entry* entry = find(action.input))
                close(held, *entry);
            break;
        case FollowPolicy::Action::look: look(held, action.input); break;
        case FollowPolicy::Action::giveWay: giveWay(); break;
        case FollowPolicy::Action::follow: returning = true; break;
        }
    }
}

// One more input on the sink: its own stream, in the sink's format, on the sink's monitor. A slot
// of the mix only while the mix is the capture; on the way back the slots are taken at the switch.
void InputStreams::open(const LoopLocked& held, std::uint32_t index) {
    Entry* entry = find(PA_INVALID_INDEX);
    const InputMix::Slot slot = entry && current == State::following ? mix->join() : InputMix::kNoSlot;
    if (entry && (slot != InputMix::kNoSlot || current != State::following)) {
        entry->index = index;
        entry->slot = slot;
        if (entry->stream.make(held, connection.context(), "Quillcast Application Audio", spec, sink.map, *entry) &&
            entry->stream.connect(held, sink.monitor.c_str(), index, kFragmentUsec))
            return;
        close(held, *entry);
    }
    // A server without per-input monitors refuses here; the policy retries, then gives way.
    policy.ended(pa_rtclock_now(), index);
}

void InputStreams::close(const LoopLocked& held, Entry& entry) {
    if (entry.slot != InputMix::kNoSlot)
        mix->leave(entry.slot);
    entry.stream.release(held);
    entry.index = PA_INVALID_INDEX;
    entry.slot = InputMix::kNoSlot;
}

void InputStreams::look(const LoopLocked&, std::uint32_t index) {
    if (pa_operation* operation = pa_context_get_sink_input_info(connection.context(), index, onInputInfo, this))
        pa_operation_unref(operation);
}

// The sink's monitor takes over where the mix has got to: every input's delivered audio has gone
// out, and the monitor's frames that the mix had already covered are dropped. The policy has
// closed every stream before this.
void InputStreams::giveWay() {
    skipFrames = std::size_t(mix->position() > mix->clock() ? mix->position() - mix->clock() : 0);
    current = State::fallback;
    returning = false;
}

// The monitor has delivered every frame it owed: the mix goes on from there, on a new line, with
// every input's stream starting at its beginning.
void InputStreams::takeOver(const LoopLocked& held) {
    returning = false;
    mix->reset();
    current = State::following;
    for (Entry& entry : entries)
        if (entry.index != PA_INVALID_INDEX)
            entry.slot = mix->join();
    suspend(held, sinkSuspended);
}

InputStreams::Entry* InputStreams::find(std::uint32_t index) {
    for (Entry& entry : entries)
        if (entry.index == index)
            return &entry;
    return nullptr;
}

void InputStreams::seen(const pa_sink_input_info& info) {
    policy.seen(pa_rtclock_now(), info.index, info.sink == sink.index, info.corked != 0);
}

void InputStreams::onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<InputStreams*>(userdata);
    if (eol != 0 || !info || self->current == State::off || self->monitorAlone)
        return;
    self->seen(*info);
    self->carryOut(onLoop);
}

void InputStreams::onListInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<InputStreams*>(userdata);
    if (self->current == State::off || self->monitorAlone)
        return;
    if (eol == 0 && info) {
        self->seen(*info);
        return;
    }
    self->policy.listed(pa_rtclock_now());
    self->carryOut(onLoop);
}

// PipeWire's pulse server. Where a sink's monitor is before its volume and mute (the sinks a
// session manager makes for sound cards, or made natively), the monitor alone is the capture: it
// hears every application from its first sample, for one stream's cost. Elsewhere a moved input's
// monitor stream keeps recording it on its new sink, and the move is told of now and then only:
// the inputs are looked at again every so often.
void InputStreams::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<InputStreams*>(userdata);
    if (self->current == State::off || !info || !info->server_name || !std::strstr(info->server_name, "PipeWire"))
        return;
    if (self->sink.volumeOnMonitor) {
        self->lookAround = true;
        return;
    }
    self->monitorAlone = true;
    self->giveWay();
}

void InputStreams::onRelistInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<InputStreams*>(userdata);
    if (!self->relisting || self->current == State::off || self->monitorAlone)
        return;
    if (eol == 0 && info) {
        self->seen(*info);
        self->carryOut(onLoop);
        return;
    }
    self->relisting = false;
    if (self->relistAgain)
        self->sinkEvent(onLoop);
}

// Ready: heard only if it records its input's monitor on this sink. Failed or ended (its input
// stopped, or moved on a server that ends its monitor then): closed, and the policy decides.
void InputStreams::Entry::streamState(const LoopLocked& held, RecordStream& recording, pa_stream_state_t state) {
    InputStreams& self = *owner;
    const std::uint32_t input = index;
    if (state == PA_STREAM_READY && recording.source() == self.sink.monitorIndex) {
        self.policy.ready(pa_rtclock_now(), input);
    } else {
        self.close(held, *this);
        self.policy.ended(pa_rtclock_now(), input);
    }
    self.carryOut(held);
}

// The audio path: no allocation, no lock beyond the one the loop holds. A hole is silence that
// holds the line like data.
void InputStreams::Entry::streamData(const LoopLocked& held, RecordStream&, const void* data, std::size_t bytes) {
    InputStreams& self = *owner;
    self.awake(held);
    const std::size_t frames = bytes / self.frameBytes;
    if (frames > 0 && slot != InputMix::kNoSlot && self.current == State::following && !self.sinkSuspended)
        self.mix->write(slot, static_cast<const float*>(data), frames);
}

}  // namespace quillcast::pulse
