// The tracking of the default output while a tap runs. PipeWire's pulse server (0.3.65 with its
// session manager) can keep a change of the default sink from every connection that was there
// when it came, if a client is arriving at the same moment: they name the old default, and hear
// of no change, until the next one. A connection made afterwards names the right one. So the
// default is in doubt from the tap's start and again whenever another client arrives, our own
// looks included; each doubt is settled by a look over a second, short-lived connection made after
// it. A look that names another sink than the one recorded makes the main connection's view stale:
// its reads of the default fail from then on, and the watchers hear of it.
//
// A look is itself a client's arrival for every other helper on the server, and a client may
// connect every second (a status bar polling the server). So the looks are kept few: an arrival is
// judged by the client's name before it counts, and one named as a look ("Quillcast check", ours
// or another helper's) does not; and while arrivals keep coming, the looks they cause are spaced
// (kSpacingUsec), each one settling every arrival since the one before. A switch hidden by an
// arrival is then reported late, not missed; one hidden by another helper's look alone waits for
// the next arrival that counts (looks come only at a start and after arrivals: a rare meeting).
#pragma once

#include "Connection.h"

#include <array>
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
    // the next look after a doubt. An arrival is judged a period after it came, when its look is
    // due: PulseAudio learns the name a client gives itself a moment after the client's arrival.
    static constexpr pa_usec_t kPeriodUsec = 250 * PA_USEC_PER_MSEC;
    // The least time from one look caused by arrivals to the next (a lone arrival's look comes a
    // period after it); so is a look that failed twice running tried again.
    static constexpr pa_usec_t kSpacingUsec = 20 * PA_USEC_PER_SEC;
    // What the looks call themselves on the server, so that other helpers know them.
    static constexpr const char* kLookName = "Quillcast check";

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
    // The stream stopped: → idle, with the look's connection closed and no arrival left to judge;
    // stale stays stale, so the default's reads keep failing on this connection.
    void end(const LoopLocked&);
    // A new tap: → idle, whatever was known.
    void forget(const LoopLocked&);
    // A client connected to the server, or changed (its name among what may change): server events.
    void clientArrived(const LoopLocked&, std::uint32_t index);
    void clientChanged(const LoopLocked&, std::uint32_t index);

    bool stale() const { return current == State::stale; }

private:
    // Why a look is due: the tap's start; an arrival; a look that failed, tried again.
    enum class Cause { start, arrival, retry };

    // A client's arrival not yet judged: the slot is free while `index` is PA_INVALID_INDEX.
    // `asking` is the question of its name, cancelled if the slot is freed before the answer.
    struct Arrival {
        std::uint32_t index = PA_INVALID_INDEX;
        pa_usec_t at = 0;
        pa_operation* asking = nullptr;
        bool named = false;  // the answer so far has the looks' name
    };
    // Arrivals waiting for their judgment at once; one more counts unjudged.
    static constexpr std::size_t kUnjudged = 8;

    bool looking() const {
        return current == State::connecting || current == State::settling || current == State::asking;
    }
    void doubt(const LoopLocked&, pa_usec_t lookAt, Cause cause);
    void doubtArrivals(const LoopLocked&, pa_usec_t lookAt);
    void retry(const LoopLocked&);
    void arrived(const LoopLocked&, pa_usec_t at);
    void connect(const LoopLocked&);
    void schedule(const LoopLocked&, pa_usec_t at);
    void closeLook(const LoopLocked&);
    void askName(const LoopLocked&, Arrival& arrival);
    static void release(const LoopLocked&, Arrival& arrival);
    void judgeLater(const LoopLocked&);

    static void onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onJudge(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onLookState(pa_context* context, void* userdata);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata);
    static void onClientInfo(pa_context*, const pa_client_info* info, int eol, void* userdata);

    Connection& connection;
    DefaultEvents& events;
    State current = State::idle;
    std::string recorded;
    pa_time_event* timer = nullptr;
    pa_context* look = nullptr;                  // the look's connection; closed on the loop's next turn
    pa_usec_t nextLook = 0;                      // doubtful: when the look begins
    Cause cause = Cause::start;                  // doubtful: why it is due
    pa_usec_t lookOpened = 0;                    // when the last look began to connect
    bool failedLast = false;                     // the last look failed
    std::uint32_t lookIndex = PA_INVALID_INDEX;  // the open look's client, once ready: its arrival is no news
    pa_usec_t arrivedAt = 0;                     // when another client last arrived (judged)
    bool spaced = false;                         // a look caused by arrivals has begun since the tap's start
    pa_usec_t arrivalLook = 0;                   // when it began
    std::array<Arrival, kUnjudged> unjudged;
    pa_time_event* judging = nullptr;  // wakes at the first unjudged arrival's judgment
};

}  // namespace quillcast::pulse
