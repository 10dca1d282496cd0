// The tracking of the default output while a tap runs. PipeWire's pulse server (0.3.65 with its
// session manager) can keep a change of the default sink from every connection that was there
// when it came, if a client is arriving at the same moment: they name the old default, and hear
// of no change, until the next one. A connection made afterwards names the right one. So the
// default is in doubt from the tap's start and again whenever another client arrives, our own
// looks included; each doubt is settled by a look over a second, short-lived connection made after
// it. A look that names another sink than the one recorded makes the main connection's view stale:
// its reads of the default fail from then on, and the watchers hear of it.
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
    // A look's steps are this far apart: the first after the stream runs; the question a period
    // after the look has connected, so that a switch racing the look's own arrival has reached it;
    // the next look after a doubt.
    static constexpr pa_usec_t kPeriodUsec = 250 * PA_USEC_PER_MSEC;

    // idle: no running tap. doubtful: a look is due. connecting: the look's connection is on its
    // way. settling: it is ready, and waits a period before it asks. asking: it has asked for the
    // default. agreed: it named the recorded sink, and no other client has arrived since. stale: it
    // named another sink (until the next tap).
    enum class State { idle, doubtful, connecting, settling, asking, agreed, stale };

    DefaultTracker(Connection& connection, DefaultEvents& events) : connection(connection), events(events) {}
    ~DefaultTracker() = default;
    DefaultTracker(const DefaultTracker&) = delete;
    DefaultTracker& operator=(const DefaultTracker&) = delete;

    // The tap's stream runs, recording `sink`: → doubtful, unless already stale.
    void begin(const LoopLocked&, const std::string& sink);
    // The stream stopped: → idle, with the look's connection closed; stale stays stale, so the
    // default's reads keep failing on this connection.
    void end(const LoopLocked&);
    // A new tap: → idle, whatever was known.
    void forget(const LoopLocked&);
    // A client connected to the server (a server event).
    void clientArrived(const LoopLocked&, std::uint32_t index);

    bool stale() const { return current == State::stale; }

private:
    bool looking() const {
        return current == State::connecting || current == State::settling || current == State::asking;
    }
    void doubt(const LoopLocked&, pa_usec_t lookAt);
    void connect(const LoopLocked&);
    void schedule(const LoopLocked&, pa_usec_t at);
    void closeLook(const LoopLocked&);

    static void onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onLookState(pa_context* context, void* userdata);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata);

    Connection& connection;
    DefaultEvents& events;
    State current = State::idle;
    std::string recorded;
    pa_time_event* timer = nullptr;
    pa_context* look = nullptr;                  // the look's connection; closed on the loop's next turn
    pa_usec_t nextLook = 0;                      // doubtful: when the look begins
    pa_usec_t lookOpened = 0;                    // when the last look began to connect
    std::uint32_t lookIndex = PA_INVALID_INDEX;  // the last look's client, whose arrival is no news
    unsigned arrivals = 0;                       // clients that arrived before the look knew its index
    std::uint32_t lastArrival = PA_INVALID_INDEX;
    pa_usec_t arrivedAt = 0;  // when another client last arrived
};

}  // namespace quillcast::pulse
