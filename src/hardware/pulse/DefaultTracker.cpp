#include "DefaultTracker.h"

namespace quillcast::pulse {

void DefaultTracker::begin(const LoopLocked& held, const std::string& sink) {
    end(held);
    if (current == State::stale)
        return;
    recorded = sink;
    enter(held, State::waiting);
}

void DefaultTracker::end(const LoopLocked& held) {
    connection.freeTimer(held, timer);
    closeLook(held);
    if (current != State::stale)
        current = State::idle;
}

void DefaultTracker::forget(const LoopLocked& held) {
    end(held);
    current = State::idle;
}

// Each state's work on entry; the timer and the second connection's callbacks move it on.
void DefaultTracker::enter(const LoopLocked& held, State next) {
    current = next;
    switch (next) {
    case State::idle: break;
    case State::waiting:
        // A moment after the stream runs: the main connection has settled by then.
        timer = connection.newTimer(held, pa_rtclock_now() + kLookAfterUsec, onTimer, this);
        break;
    case State::connecting:
        look = pa_context_new(pa_threaded_mainloop_get_api(connection.loop()), "Quillcast check");
        if (look)
            pa_context_set_state_callback(look, onLookState, this);
        if (!look || pa_context_connect(look, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            enter(held, State::agreed);
        break;
    case State::asking:
        if (pa_operation* operation = pa_context_get_server_info(look, onServerInfo, this))
            pa_operation_unref(operation);
        else
            enter(held, State::agreed);
        break;
    case State::agreed:
    case State::stale:
        // Not from the second connection's own callbacks: closed on the loop's next turn.
        if (look)
            connection.restartTimer(held, timer, pa_rtclock_now());
        if (next == State::stale)
            events.defaultStale(held);
        break;
    }
}

void DefaultTracker::closeLook(const LoopLocked&) {
    if (!look)
        return;
    pa_context_set_state_callback(look, nullptr, nullptr);
    pa_context_disconnect(look);
    pa_context_unref(look);
    look = nullptr;
}

void DefaultTracker::onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    switch (self->current) {
    case State::waiting: self->enter(onLoop, State::connecting); break;
    case State::agreed:
    case State::stale: self->closeLook(onLoop); break;
    case State::idle:
    case State::connecting:
    case State::asking: break;
    }
}

void DefaultTracker::onLookState(pa_context* context, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->current == State::connecting && state == PA_CONTEXT_READY)
        self->enter(onLoop, State::asking);
    else if ((self->current == State::connecting || self->current == State::asking) && !PA_CONTEXT_IS_GOOD(state))
        self->enter(onLoop, State::agreed);
}

void DefaultTracker::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    if (self->current != State::asking)
        return;
    const bool other = info && info->default_sink_name && self->recorded != info->default_sink_name;
    self->enter(onLoop, other ? State::stale : State::agreed);
}

}  // namespace quillcast::pulse
