/*
 * Runs a PulseAudio threaded main loop with one context on it, and turns the library's
 * asynchronous replies into calls that block for a limited time. open() builds loop and context,
 * starts the thread, then waits for the context to be ready before subscribing; close() undoes
 * this in reverse. A waiting caller sleeps on the loop, and the context, operation and timer
 * callbacks signal it to test its condition again. The hung flag outranks the context's own state
 * in state() and error().
 */
#include "Connection.h"

#include <string_view>

namespace quillcast::pulse {

void SinkInfo::onInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    // The closing call of the answer carries no sink, so when none was found the caller's SinkInfo
    // keeps what it held before.
    if (eol != 0 || !info)
        return;
    const char* volumeOnMonitor =
        info->proplist ? pa_proplist_gets(info->proplist, "monitor.channel-volumes") : nullptr;
    *static_cast<SinkInfo*>(userdata) = {true,
                                         info->index,
                                         info->name,
                                         info->monitor_source_name ? info->monitor_source_name : "",
                                         info->sample_spec,
                                         info->channel_map,
                                         info->monitor_source,
                                         volumeOnMonitor && std::string_view(volumeOnMonitor) == "true",
                                         info->state};
}

OSStatus Connection::open() {
    close();
    // Cleared before the first wait, since state() would otherwise still answer hung and waitFor()
    // would give up at once.
    hung = false;
    mainLoop = pa_threaded_mainloop_new();
    if (!mainLoop)
        return PA_ERR_INTERNAL;
    serverContext = pa_context_new(pa_threaded_mainloop_get_api(mainLoop), "Quillcast");
    OSStatus status = serverContext ? OSStatus(noErr) : OSStatus(PA_ERR_INTERNAL);
    if (serverContext) {
        pa_context_set_state_callback(serverContext, onContextState, this);
        pa_context_set_subscribe_callback(serverContext, onServerEvent, this);
    }
    // No autospawn: without a server there is nothing to capture, and the parent should hear so.
    if (status == noErr && (pa_context_connect(serverContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
                            pa_threaded_mainloop_start(mainLoop) < 0))
        status = error();
    if (status == noErr) {
        // The thread already runs, so the context may have become ready before the lock is taken;
        // waitFor() tests the condition before it sleeps, and a signal sent earlier is not missed.
        // The lock's scope ends before close(), which takes it itself and must stop the loop
        // without it.
        LoopLock lock(mainLoop);
        status = waitFor(lock, [this] { return pa_context_get_state(serverContext) == PA_CONTEXT_READY; });
        const auto events = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                   PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT);
        if (status == noErr && !await(lock, pa_context_subscribe(serverContext, events, nullptr, nullptr)))
            status = error();
    }
    // The status was read before this: once close() has dropped the context, error() would answer
    // PA_ERR_BADSTATE.
    if (status != noErr)
        close();
    return status;
}

void Connection::close() {
    if (!mainLoop)
        return;
    if (serverContext) {
        LoopLock lock(mainLoop);
        // Disconnecting changes the context's state, so with the callback still set a deliberate
        // close would be reported as connectionLost.
        pa_context_set_state_callback(serverContext, nullptr, nullptr);
        pa_context_set_subscribe_callback(serverContext, nullptr, nullptr);
        pa_context_disconnect(serverContext);
        pa_context_unref(serverContext);
        serverContext = nullptr;
    }
    // Stopping joins the loop thread, which may need the lock to finish: the lock must be released
    // by now.
    pa_threaded_mainloop_stop(mainLoop);
    pa_threaded_mainloop_free(mainLoop);
    mainLoop = nullptr;
}

Connection::State Connection::state() const {
    if (!mainLoop || !serverContext)
        return State::closed;
    if (hung)
        return State::hung;
    // PA_CONTEXT_IS_GOOD also holds while the context is connecting or authorizing, so ready comes
    // before PA_CONTEXT_READY. open() depends on it: waitFor() sleeps only while ready() is true.
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(serverContext)) ? State::ready : State::broken;
}

OSStatus Connection::error() const {
    if (hung)
        return PA_ERR_TIMEOUT;
    const int error = serverContext ? pa_context_errno(serverContext) : PA_ERR_BADSTATE;
    // A context with no error recorded gives PA_OK, which is 0 and would read as success.
    return error != PA_OK ? error : PA_ERR_UNKNOWN;
}

bool Connection::await(const LoopLocked& held, pa_operation* operation) {
    if (!operation)
        return false;
    const auto signal = [](pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    };
    pa_operation_set_state_callback(operation, signal, mainLoop);
    (void)waitFor(held, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // Still running means the wait timed out or the connection failed; cancelling keeps the
    // operation's callback from writing later to userdata the caller has given up.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_operation_cancel(operation);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return done;
}

pa_time_event* Connection::newTimer(const LoopLocked&, pa_usec_t at, pa_time_event_cb_t callback, void* userdata) {
    return ready() ? pa_context_rttime_new(serverContext, at, callback, userdata) : nullptr;
}

void Connection::restartTimer(const LoopLocked&, pa_time_event* timer, pa_usec_t at) {
    if (timer && serverContext)
        pa_context_rttime_restart(serverContext, timer, at);
}

void Connection::freeTimer(const LoopLocked&, pa_time_event*& timer) {
    if (!timer)
        return;
    pa_threaded_mainloop_get_api(mainLoop)->time_free(timer);
    timer = nullptr;
}

// The timer keeps this object's address, so the Deadline must stay in place until its destructor
// frees the timer.
Connection::Deadline::Deadline(Connection& connection, const LoopLocked& held) : connection(connection), held(held) {
    const auto onPassed = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* deadline = static_cast<Deadline*>(userdata);
        deadline->passed = true;
        pa_threaded_mainloop_signal(deadline->connection.mainLoop, 0);
    };
    timer = connection.newTimer(held, pa_rtclock_now() + kControlTimeoutUsec, onPassed, this);
}

Connection::Deadline::~Deadline() { connection.freeTimer(held, timer); }

void Connection::onContextState(pa_context* context, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<Connection*>(userdata);
    // The owner hears of the loss before the waiter wakes. The signal below goes out on good
    // states too, as open() waits for one.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        self->events.connectionLost(onLoop);
    pa_threaded_mainloop_signal(self->mainLoop, 0);
}

void Connection::onServerEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    static_cast<Connection*>(userdata)->events.serverEvent(onLoop, event, index);
}

}  // namespace quillcast::pulse
