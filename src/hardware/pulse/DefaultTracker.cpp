#include "DefaultTracker.h"

#include <algorithm>
#include <cstring>

namespace quillcast::pulse {

void DefaultTracker::begin(const LoopLocked& held, const std::string& sink) {
    end(held);
    if (current == State::stale)
        return;
    recorded = sink;
    arrivedAt = 0;
    lookIndex = PA_INVALID_INDEX;
    failedLast = false;
    spaced = false;
    // A moment after the stream runs: the main connection has settled by then.
    doubt(held, pa_rtclock_now() + kPeriodUsec, Cause::start);
}

void DefaultTracker::end(const LoopLocked& held) {
    connection.freeTimer(held, timer);
    connection.freeTimer(held, judging);
    for (Arrival& arrival : unjudged)
        release(held, arrival);
    closeLook(held);
    if (current != State::stale)
        current = State::idle;
}

void DefaultTracker::forget(const LoopLocked& held) {
    end(held);
    current = State::idle;
}

// Judged a period on, by the name the client has by then. Our own look is known by its index
// once it has one; before, by its name like any other helper's.
void DefaultTracker::clientArrived(const LoopLocked& held, std::uint32_t index) {
    if (current == State::idle || current == State::stale || (look && index == lookIndex))
        return;
    const pa_usec_t now = pa_rtclock_now();
    // PipeWire gives a new client the index of one gone: that one left unnamed, and counts now.
    for (Arrival& arrival : unjudged)
        if (arrival.index == index) {
            const pa_usec_t at = arrival.at;
            release(held, arrival);
            arrived(held, at);
        }
    const auto free = std::find_if(unjudged.begin(), unjudged.end(),
                                   [](const Arrival& arrival) { return arrival.index == PA_INVALID_INDEX; });
    if (free == unjudged.end()) {
        // Too many at once to judge each: this one counts as it is, and the spacing bounds the cost.
        arrived(held, now);
        return;
    }
    free->index = index;
    free->at = now;
    askName(held, *free);
    judgeLater(held);
}

// PulseAudio gives a client its own name only after announcing it: ask again.
void DefaultTracker::clientChanged(const LoopLocked& held, std::uint32_t index) {
    for (Arrival& arrival : unjudged)
        if (arrival.index == index)
            askName(held, arrival);
}

// Another client's arrival, judged: the default is in doubt from `at`. A look under way, or due,
// settles it if it begins a period after it; else the answer asks for another.
void DefaultTracker::arrived(const LoopLocked& held, pa_usec_t at) {
    switch (current) {
    case State::agreed:
        arrivedAt = at;
        doubtArrivals(held, at + kPeriodUsec);
        return;
    case State::doubtful:
    case State::connecting:
    case State::settling:
    case State::asking: arrivedAt = std::max(arrivedAt, at); return;
    case State::idle:
    case State::stale: return;
    }
}

// → doubtful; a look still open is closed on the loop's next turn.
void DefaultTracker::doubt(const LoopLocked& held, pa_usec_t lookAt, Cause why) {
    current = State::doubtful;
    nextLook = lookAt;
    cause = why;
    schedule(held, look ? pa_rtclock_now() : lookAt);
}

// A look for arrivals: no sooner than kSpacingUsec after the last one arrivals caused, so that a
// client connecting every second, or another helper's looks, cost one look in that time.
void DefaultTracker::doubtArrivals(const LoopLocked& held, pa_usec_t lookAt) {
    doubt(held, spaced ? std::max(lookAt, arrivalLook + kSpacingUsec) : lookAt, Cause::arrival);
}

// A look that failed settles nothing: another, a period on; after two failures running, spaced
// (a server that refuses connections, or one full of clients).
void DefaultTracker::retry(const LoopLocked& held) {
    const pa_usec_t wait = failedLast ? kSpacingUsec : kPeriodUsec;
    failedLast = true;
    doubt(held, pa_rtclock_now() + wait, Cause::retry);
}

void DefaultTracker::connect(const LoopLocked& held) {
    current = State::connecting;
    lookOpened = pa_rtclock_now();
    lookIndex = PA_INVALID_INDEX;
    if (cause == Cause::arrival) {
        spaced = true;
        arrivalLook = lookOpened;
    }
    look = pa_context_new(pa_threaded_mainloop_get_api(connection.loop()), kLookName);
    if (look)
        pa_context_set_state_callback(look, onLookState, this);
    if (!look || pa_context_connect(look, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        retry(held);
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

// A question still out is cancelled: its answer would come after the slot was reused.
void DefaultTracker::askName(const LoopLocked&, Arrival& arrival) {
    if (arrival.asking) {
        pa_operation_cancel(arrival.asking);
        pa_operation_unref(arrival.asking);
        arrival.asking = nullptr;
    }
    arrival.named = false;
    if (connection.ready())
        arrival.asking = pa_context_get_client_info(connection.context(), arrival.index, onClientInfo, &arrival);
}

void DefaultTracker::release(const LoopLocked&, Arrival& arrival) {
    if (arrival.asking) {
        pa_operation_cancel(arrival.asking);
        pa_operation_unref(arrival.asking);
    }
    arrival = Arrival{};
}

void DefaultTracker::judgeLater(const LoopLocked& held) {
    pa_usec_t first = 0;
    for (const Arrival& arrival : unjudged)
        if (arrival.index != PA_INVALID_INDEX && (first == 0 || arrival.at < first))
            first = arrival.at;
    if (first == 0)
        return;
    if (judging)
        connection.restartTimer(held, judging, first + kPeriodUsec);
    else
        judging = connection.newTimer(held, first + kPeriodUsec, onJudge, this);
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
            self->retry(onLoop);
        return;
    case State::idle:
    case State::connecting:
    case State::asking:
    case State::agreed:
    case State::stale: return;
    }
}

// Arrivals a period old are judged: each counts unless its client has been named as a look. One
// whose name never came (the client already gone, a slow server) counts.
void DefaultTracker::onJudge(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    const pa_usec_t now = pa_rtclock_now();
    for (Arrival& arrival : self->unjudged) {
        if (arrival.index == PA_INVALID_INDEX || arrival.at + kPeriodUsec > now)
            continue;
        const pa_usec_t at = arrival.at;
        const bool ours = self->look && arrival.index == self->lookIndex;
        release(onLoop, arrival);
        if (!ours)
            self->arrived(onLoop, at);
    }
    self->judgeLater(onLoop);
}

void DefaultTracker::onLookState(pa_context* context, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<DefaultTracker*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->current == State::connecting && state == PA_CONTEXT_READY) {
        self->lookIndex = pa_context_get_index(context);
        self->failedLast = false;
        self->current = State::settling;
        self->schedule(onLoop, pa_rtclock_now() + kPeriodUsec);
    } else if (self->looking() && !PA_CONTEXT_IS_GOOD(state)) {
        self->retry(onLoop);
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
    // the look connected: another look. (One judged only after this answer makes its own.)
    if (self->arrivedAt + kPeriodUsec > self->lookOpened) {
        self->doubtArrivals(onLoop, pa_rtclock_now() + kPeriodUsec);
        return;
    }
    self->current = State::agreed;
    self->schedule(onLoop, pa_rtclock_now());
}

// The answer comes in two calls: the client (none once it has gone), then the end.
void DefaultTracker::onClientInfo(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* arrival = static_cast<Arrival*>(userdata);
    if (eol == 0) {
        arrival->named = info && info->name && std::strcmp(info->name, kLookName) == 0;
        return;
    }
    pa_operation_unref(arrival->asking);
    arrival->asking = nullptr;
    if (arrival->named)
        release(onLoop, *arrival);
}

}  // namespace quillcast::pulse
