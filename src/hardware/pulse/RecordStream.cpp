/*
 * Takes one libpulse record stream from creation to its last unreference. make() registers static
 * callbacks with the object itself as userdata, connect() sends the request, and from then on
 * state, audio, moves and suspensions arrive through those callbacks, which pass them to the
 * Events owner. The `stream` member doubles as the ownership mark: release() clears it, and the
 * read loop compares against it after handing out data. A stream let go while still being created
 * lives on without the object, in finishRelease().
 */
#include "RecordStream.h"

namespace quillcast::pulse {

bool RecordStream::make(const LoopLocked&, pa_context* context, const char* name, const pa_sample_spec& format,
                        const pa_channel_map& map, Events& owner) {
    stream = context ? pa_stream_new(context, name, &format, &map) : nullptr;
    if (!stream)
        return false;
    spec = format;
    events = &owner;
    // Set before connect(), so no state change is missed. The object's address is the userdata, so
    // it must stay in place until release().
    pa_stream_set_state_callback(stream, onState, this);
    pa_stream_set_read_callback(stream, onReadable, this);
    pa_stream_set_moved_callback(stream, onMoved, this);
    pa_stream_set_suspended_callback(stream, onSuspended, this);
    return true;
}

pa_buffer_attr RecordStream::attributes(pa_usec_t fragmentUsec) const {
    pa_buffer_attr wanted;
    // All ones leaves the choice to the server; of these only maxlength concerns recording.
    wanted.maxlength = wanted.tlength = wanted.prebuf = wanted.minreq = std::uint32_t(-1);
    // Rounds down to whole frames: 40 ms of 48 kHz stereo float is 1920 frames of 8 bytes, 15360
    // bytes.
    wanted.fragsize = std::uint32_t(pa_usec_to_bytes(fragmentUsec, &spec));
    return wanted;
}

bool RecordStream::connect(const LoopLocked&, const char* monitor, std::uint32_t input, pa_usec_t fragmentUsec) {
    // The restriction to one sink input has to be set before the stream connects. On a false
    // return a stream already made is still held and still needs release().
    if (!stream || (input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, input) < 0))
        return false;
    const pa_buffer_attr wanted = attributes(fragmentUsec);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMIX_CHANNELS |
                                         PA_STREAM_NO_REMAP_CHANNELS);
    return pa_stream_connect_record(stream, monitor, &wanted, flags) == 0;
}

void RecordStream::setFragment(const LoopLocked&, pa_usec_t fragmentUsec) {
    // A request in any other state is dropped, not remembered for when the stream becomes ready.
    if (state() != PA_STREAM_READY)
        return;
    const pa_buffer_attr wanted = attributes(fragmentUsec);
    if (pa_operation* operation = pa_stream_set_buffer_attr(stream, &wanted, nullptr, nullptr))
        pa_operation_unref(operation);
}

// Callbacks go first, so the owner hears nothing more. Inside one of the stream's own callbacks
// libpulse holds a reference of its own, so the last one may go here.
void RecordStream::release(const LoopLocked&) {
    if (!stream)
        return;
    pa_stream* const releasing = stream;
    // Cleared before anything else, so an onReadable() further up the stack sees the change once
    // its owner returns.
    stream = nullptr;
    events = nullptr;
    pa_stream_set_read_callback(releasing, nullptr, nullptr);
    pa_stream_set_moved_callback(releasing, nullptr, nullptr);
    pa_stream_set_suspended_callback(releasing, nullptr, nullptr);
    pa_stream_set_state_callback(releasing, nullptr, nullptr);
    switch (pa_stream_get_state(releasing)) {
    case PA_STREAM_CREATING:
        // Not yet to be disconnected: the answer will come to finishRelease.
        pa_stream_set_state_callback(releasing, finishRelease, nullptr);
        // Returns without the unreference below: that reference now belongs to finishRelease().
        return;
    case PA_STREAM_READY: pa_stream_disconnect(releasing); break;
    case PA_STREAM_UNCONNECTED:
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: break;
    }
    pa_stream_unref(releasing);
}

// Uses no userdata, since the RecordStream may be gone by now.
void RecordStream::finishRelease(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // The disconnection's answer comes back here as terminated.
        pa_stream_disconnect(stream);
        return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    case PA_STREAM_UNCONNECTED:
    case PA_STREAM_CREATING: return;
    }
}

void RecordStream::onState(pa_stream* stream, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<RecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED)
        self->events->streamState(onLoop, *self, state);
}

// The audio path: no allocation, no lock beyond the one the loop holds. The owner may release the
// stream while it is handed data: the loop stops there.
void RecordStream::onReadable(pa_stream* stream, std::size_t, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<RecordStream*>(userdata);
    // Several fragments may be waiting, so it reads until a peek gives zero bytes. The object
    // itself must outlive streamData(), as `stream` is read again afterwards.
    while (self->stream == stream) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        self->events->streamData(onLoop, *self, data, bytes);
        // A hole has null data but a size, and is dropped like audio; without the drop the next
        // peek would return the same fragment.
        if (self->stream == stream)
            pa_stream_drop(stream);
    }
}

void RecordStream::onMoved(pa_stream*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<RecordStream*>(userdata);
    self->events->streamMoved(onLoop, *self);
}

void RecordStream::onSuspended(pa_stream* stream, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<RecordStream*>(userdata);
    // The callback carries no flag, so the stream is asked; a negative error result counts as not
    // suspended.
    self->events->streamSuspended(onLoop, *self, pa_stream_is_suspended(stream) == 1);
}

}  // namespace quillcast::pulse
