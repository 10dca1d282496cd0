#include "DefaultTracker.h"

namespace quillcast::pulse {

void DefaultTracker::begin(const LoopLocked& held, const std::string& sink) {
    end(held);
    if (current == State::stale)
        return;
    recorded = sink;
    arrivedAt = 0;
    lookIndex = PA_INVALID_INDEX;
    // A moment after the stream runs: the main connection has settled by then.
    doubt(held, pa_rtclock_now() + kPeriodUsec);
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

void DefaultTracker::clientArrived(const LoopLocked& held, std::uint32_t index) {
    switch (current) {
    case State::connecting:
        // The look does not know its own index yet: counted, and judged once it does.
        ++arrivals;
        lastArrival = index;
        return;
    case State::idle:
    case State::stale: return;
    case State::doubtful:
    case State::settling:
    case State::asking:
    case State::agreed:
        if (index == lookIndex)
            return;
        arrivedAt = pa_rtclock_now();
        if (current == State::agreed)
            doubt(held, arrivedAt + kPeriodUsec);
        return;
    }
}

// → doubtful; a look still open is closed on the loop's next turn.
void DefaultTracker::doubt(const LoopLocked& held, pa_usec_t lookAt) {
    current = State::doubtful;
    nextLook = lookAt;
    schedule(held, look ? pa_rtclock_now() : lookAt);
}

void DefaultTracker::connect(const LoopLocked& held) {
    current = State::connecting;
    arrivals = 0;
    lookOpened = pa_rtclock_now();
    look = pa_context_new(pa_threaded_mainloop_get_api(connection.loop()), "Quillcast check");
    if (look)
        pa_context_set_state_callback(look, onLookState, this);
    if (!look || pa_context_connect(look, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        doubt(held, lookOpened + kPeriodUsec);
}

void DefaultTracker::schedule(const LoopLocked& held, pa_usec_t at) {
    if (timer)
        connection.restartTimer(held, timer, at);
    else
        timer = connection.newTimer(held, at, onTimer, this);
}

void DefaultTracker::closeLook(const LoopLocked&) {
    if (!look)
        return;
    pa_context_set_state_callback(look, nullptr, nullptr);
    pa_context_disconnect(look);
    pa_context_unref(look);
    look = nullptr;
}

// Every step that is not an answer of the look's connection: its closing (never from its own
// callbacks), a look that is due, the question after settling.
void DefaultTracker::onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    if (self->look && !self->looking())
        self->closeLook(onLoop);
    switch (self->current) {
    case State::doubtful:
        if (pa_rtclock_now() >= self->nextLook)
            self->connect(onLoop);
        else
            self->schedule(onLoop, self->nextLook);
        return;
    case State::settling:
        self->current = State::asking;
        if (pa_operation* operation = pa_context_get_server_info(self->look, onServerInfo, self))
            pa_operation_unref(operation);
        else
            self->doubt(onLoop, pa_rtclock_now() + kPeriodUsec);
        return;
    case State::idle:
    case State::connecting:
    case State::asking:
    case State::agreed:
    case State::stale: return;
    }
}

void DefaultTracker::onLookState(pa_context* context, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->current == State::connecting && state == PA_CONTEXT_READY) {
        // Arrivals counted before the look knew its index are others', but for its own.
        self->lookIndex = pa_context_get_index(context);
        if (self->arrivals > 1 || (self->arrivals == 1 && self->lastArrival != self->lookIndex))
            self->arrivedAt = pa_rtclock_now();
        self->current = State::settling;
        self->schedule(onLoop, pa_rtclock_now() + kPeriodUsec);
    } else if (self->looking() && !PA_CONTEXT_IS_GOOD(state)) {
        // A look that failed settles nothing: another, a period on.
        self->doubt(onLoop, pa_rtclock_now() + kPeriodUsec);
    }
}

void DefaultTracker::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    if (self->current != State::asking)
        return;
    if (info && info->default_sink_name && self->recorded != info->default_sink_name) {
        self->current = State::stale;
        self->schedule(onLoop, pa_rtclock_now());
        self->events.defaultStale(onLoop);
        return;
    }
    // A client that arrived a period before this look began, or since, may have switched after
    // the look connected: another look.
    if (self->arrivedAt + kPeriodUsec > self->lookOpened) {
        self->doubt(onLoop, pa_rtclock_now() + kPeriodUsec);
        return;
    }
    self->current = State::agreed;
    self->schedule(onLoop, pa_rtclock_now());
}

}  // namespace quillcast::pulse
