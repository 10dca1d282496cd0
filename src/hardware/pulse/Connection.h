// The connection to the sound server: a threaded main loop, one context on it subscribed to server,
// sink, sink-input and client events, and the bounded waits every control call makes. Opened by the first read of
// the default output, closed once nothing is built on it. Control calls hold the loop lock
// (LoopLock) around everything they do here; the loop thread runs the callbacks.
#pragma once

#include "PulseInternal.h"

#include "hardware/AudioTypes.h"

namespace quillcast::pulse {

// What the connection tells its owner, on the loop thread.
class ConnectionEvents {
public:
    // The context failed: the server went away or broke the connection.
    virtual void connectionLost(const LoopLocked&) = 0;
    virtual void serverEvent(const LoopLocked&, pa_subscription_event_type_t event, std::uint32_t index) = 0;

protected:
    ~ConnectionEvents() = default;
};

class Connection {
public:
    // closed: no loop. ready: every call may go to the server. broken: the context failed.
    // hung: the server let a call time out or a running stream stall; every later call fails at
    // once with PA_ERR_TIMEOUT rather than wait for it again. Only open() leaves broken and hung.
    enum class State { closed, ready, broken, hung };

    explicit Connection(ConnectionEvents& events) : events(events) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Caller's thread, lock not held. noErr once ready, else the server's error with nothing left
    // open.
    OSStatus open();
    void close();

    // Under the lock, or with no loop.
    State state() const;
    bool ready() const { return state() == State::ready; }
    // The error of the last failed call, as a status: never noErr.
    OSStatus error() const;
    void markHung(const LoopLocked&) { hung = true; }

    pa_threaded_mainloop* loop() const { return mainLoop; }
    pa_context* context() const { return serverContext; }

    // Waits on the loop until done() holds: noErr; or until the connection fails (a failing
    // connection cancels every operation and wakes the wait): its error; or until the server has
    // left it unanswered for kControlTimeoutUsec: PA_ERR_TIMEOUT, and the server is taken for hung.
    template <typename Done>
    OSStatus waitFor(const LoopLocked& held, Done done) {
        Deadline deadline(*this, held);
        while (ready() && !done() && !deadline.passed)
            pa_threaded_mainloop_wait(mainLoop);
        if (done())
            return noErr;
        if (deadline.passed)
            hung = true;
        return error();
    }

    // Waits for the operation (see waitFor) and releases it; true once it has finished.
    bool await(const LoopLocked& held, pa_operation* operation);

    // A timer on the loop, or null without a ready connection; freed with freeTimer.
    pa_time_event* newTimer(const LoopLocked&, pa_usec_t at, pa_time_event_cb_t callback, void* userdata);
    void restartTimer(const LoopLocked&, pa_time_event* timer, pa_usec_t at);
    void freeTimer(const LoopLocked&, pa_time_event*& timer);

private:
    // Armed for kControlTimeoutUsec from its making; wakes the waiter when it passes.
    struct Deadline {
        Deadline(Connection& connection, const LoopLocked& held);
        ~Deadline();
        Connection& connection;
        const LoopLocked& held;
        pa_time_event* timer = nullptr;
        bool passed = false;
    };

    static void onContextState(pa_context* context, void* userdata);
    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata);

    ConnectionEvents& events;
    // Set and cleared on the caller's thread while the loop thread is not running.
    pa_threaded_mainloop* mainLoop = nullptr;
    pa_context* serverContext = nullptr;
    bool hung = false;
};

}  // namespace quillcast::pulse
