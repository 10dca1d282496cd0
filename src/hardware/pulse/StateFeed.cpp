/*
 * Turns the server's asynchronous replies into updates of the kept state. A full load and single
 * events share the reply callbacks: client and sink input replies take the same path in both,
 * while server and sink events go through a Changed variant that stores by the plain callback and
 * then notifies the owner. Each request passes the feed itself as userdata, so the feed must
 * outlive any reply that can still arrive.
 */
#include "StateFeed.h"

namespace quillcast::pulse {

OSStatus StateFeed::load(const LoopLocked& held) {
    // Replies only add or overwrite entries, so without this what an earlier connection left would
    // survive the load.
    kept.clear();
    pa_context* const context = connection.ready() ? connection.context() : nullptr;
    if (!context || !connection.await(held, pa_context_get_server_info(context, onServer, this)) ||
        !connection.await(held, pa_context_get_sink_info_list(context, onSink, this)) ||
        !connection.await(held, pa_context_get_client_info_list(context, onClient, this)) ||
        !connection.await(held, pa_context_get_sink_input_info_list(context, onInput, this)))
        return connection.error();
    return noErr;
}

void StateFeed::event(const LoopLocked& held, pa_subscription_event_type_t event, std::uint32_t index) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // New and change events are handled alike, by asking again. For example 0x22 is facility 2, a
    // sink input, with type 0x20, a removal.
    const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_context* const context = connection.context();
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER: release(pa_context_get_server_info(context, onServerChanged, this)); break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (!removed) {
            release(pa_context_get_sink_info_by_index(context, index, onSinkChanged, this));
            break;
        }
        // Erased before the notice, so an owner that reads the state from inside it no longer
        // finds the sink.
        kept.sinkGone(index);
        events.sinkRemoved(held, index);
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed)
            kept.clientGone(index);
        else
            release(pa_context_get_client_info(context, index, onClient, this));
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed)
            kept.inputGone(index);
        else
            release(pa_context_get_sink_input_info(context, index, onInput, this));
        break;
    default: break;
    }
}

// Dropping our reference does not cancel the request. Null means that it could not be sent.
void StateFeed::release(pa_operation* operation) {
    if (operation)
        pa_operation_unref(operation);
}

void StateFeed::onServer(pa_context*, const pa_server_info* info, void* userdata) {
    if (info)
        static_cast<StateFeed*>(userdata)->kept.defaultNamed(info->default_sink_name ? info->default_sink_name : "");
}

void StateFeed::onServerChanged(pa_context* context, const pa_server_info* info, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    onServer(context, info, userdata);
    static_cast<StateFeed*>(userdata)->events.serverKept(onLoop);
}

void StateFeed::onSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    // A list comes as one call per entry with eol 0, then a closing call with no info, or a
    // negative eol on failure.
    if (eol != 0 || !info)
        return;
    SinkInfo sink;
    SinkInfo::onInfo(context, info, eol, &sink);
    static_cast<StateFeed*>(userdata)->kept.sinkSeen(sink);
}

// A sink that went before the answer came answers nothing here: its removal tells of it.
void StateFeed::onSinkChanged(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    // Tested here as well as in onSink, because the closing call's null info would be dereferenced
    // for the index below.
    if (eol != 0 || !info)
        return;
    onSink(context, info, eol, userdata);
    static_cast<StateFeed*>(userdata)->events.sinkKept(onLoop, info->index);
}

void StateFeed::onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    if (eol != 0 || !info)
        return;
    static_cast<StateFeed*>(userdata)->kept.clientSeen(
        info->index, info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr);
}

void StateFeed::onInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    if (eol != 0 || !info)
        return;
    static_cast<StateFeed*>(userdata)->kept.inputSeen(info->index, info->client, info->sink, info->corked != 0);
}

}  // namespace quillcast::pulse
