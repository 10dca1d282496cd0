// The tracking of the default output while a tap runs. PipeWire's pulse server can lose a change
// of the default sink that comes while it is still learning about a new client (0.3.65: in about
// 1 of 300 switches in the first 30 ms): that client then names the old default, and hears of no
// change, until the next one. So once the tap's stream has run for a moment, the default is read
// once more over a second, short-lived connection; if it names another sink than the one
// recorded, the main connection's view is stale: its reads of the default fail from then on, and
// the watchers hear of it.
#pragma once

#include "Connection.h"

#include <string>

namespace quillcast::pulse {

// What the tracker tells its owner, on the loop thread.
class DefaultEvents {
public:
    virtual void defaultStale(const LoopLocked&) = 0;

protected:
    ~DefaultEvents() = default;
};

class DefaultTracker {
public:
    // How long after the stream runs the second look is taken.
    static constexpr pa_usec_t kLookAfterUsec = 250 * PA_USEC_PER_MSEC;

    // idle: no running tap to compare with. waiting: the look is due once the stream has run a
    // moment. connecting, asking: the second connection on its way to an answer. agreed: it named
    // the recorded sink, or could not be had (nothing more is known than before). stale: it named
    // another sink.
    enum class State { idle, waiting, connecting, asking, agreed, stale };

    DefaultTracker(Connection& connection, DefaultEvents& events) : connection(connection), events(events) {}
    ~DefaultTracker() = default;
    DefaultTracker(const DefaultTracker&) = delete;
    DefaultTracker& operator=(const DefaultTracker&) = delete;

    // The tap's stream runs, recording `sink`: → waiting, unless already stale.
    void begin(const LoopLocked&, const std::string& sink);
    // The stream stopped: → idle, with the second connection closed; stale stays stale, so the
    // default's reads keep failing on this connection.
    void end(const LoopLocked&);
    // A new tap: → idle, whatever was known.
    void forget(const LoopLocked&);
    bool stale() const { return current == State::stale; }
    State state() const { return current; }

private:
    void enter(const LoopLocked&, State next);
    void closeLook(const LoopLocked&);

    static void onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onLookState(pa_context* context, void* userdata);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata);

    Connection& connection;
    DefaultEvents& events;
    State current = State::idle;
    std::string recorded;
    pa_time_event* timer = nullptr;
    pa_context* look = nullptr;  // the second connection, from connecting until it has answered
};

}  // namespace quillcast::pulse
