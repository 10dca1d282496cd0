// Keeps ServerState up to date on the loop thread: the server's lists once the connection is made
// (a bounded wait, as every control call), then, for each event the subscribed connection hears,
// a question about what changed, whose answer goes into the state without anyone waiting for it.
// The owner hears of a change only once the state holds it, so that a read after the notice sees
// it. A sink's removal is kept, and told, at its event.
#pragma once

#include "Connection.h"
#include "ServerState.h"

namespace quillcast::pulse {

// What the feed tells its owner, on the loop thread.
class StateEvents {
public:
    // The server's description (the default sink among it) after a server event.
    virtual void serverKept(const LoopLocked&) = 0;
    // A sink's description after its new or change event.
    virtual void sinkKept(const LoopLocked&, std::uint32_t index) = 0;
    virtual void sinkRemoved(const LoopLocked&, std::uint32_t index) = 0;

protected:
    ~StateEvents() = default;
};

class StateFeed {
public:
    StateFeed(Connection& connection, StateEvents& events) : connection(connection), events(events) {}
    StateFeed(const StateFeed&) = delete;
    StateFeed& operator=(const StateFeed&) = delete;

    // On a connection just made: the server's description and its lists of sinks, clients and sink
    // inputs, each waited for as a control call is. noErr, or the connection's error.
    OSStatus load(const LoopLocked&);
    // A server event (Connection's subscription).
    void event(const LoopLocked&, pa_subscription_event_type_t event, std::uint32_t index);
    // The connection has gone: nothing it said holds any more.
    void forget(const LoopLocked&) { kept.clear(); }

    const ServerState& state(const LoopLocked&) const { return kept; }

private:
    static void onServer(pa_context*, const pa_server_info* info, void* userdata);
    static void onServerChanged(pa_context*, const pa_server_info* info, void* userdata);
    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata);
    static void onSinkChanged(pa_context*, const pa_sink_info* info, int eol, void* userdata);
    static void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata);
    static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata);
    // An operation whose answer nobody waits for: its callback keeps what it says.
    static void release(pa_operation* operation);

    Connection& connection;
    StateEvents& events;
    ServerState kept;
};

}  // namespace quillcast::pulse
