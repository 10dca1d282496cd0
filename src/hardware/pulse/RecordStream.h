// One record stream on a monitor source, owned from its making to its release in any state. The
// tap's stream and each application's stream are one of these: the buffer attributes, the flags
// and the read loop live here once.
//
// libpulse refuses to disconnect a stream that is still being created, and keeps it until the
// server answers. A stream released then is handed to a callback of its own, with no owner left:
// it is disconnected once it becomes ready and unreferenced once it has failed or ended, so that
// nothing of it stays on the server or in memory. A failing connection fails it too.
//
// Everything under the loop lock; the events come on the loop thread, never after release().
#pragma once

#include "PulseInternal.h"

#include <cstddef>

namespace quillcast::pulse {

class RecordStream {
public:
    // What the stream tells its owner, on the loop thread. An owner may release the stream from
    // inside any of these.
    class Events {
    public:
        // Ready, failed or terminated: everything but creating.
        virtual void streamState(const LoopLocked&, RecordStream&, pa_stream_state_t state) = 0;
        // `bytes` of whole sample frames; data null for a hole (as much silence).
        virtual void streamData(const LoopLocked&, RecordStream&, const void* data, std::size_t bytes) = 0;
        virtual void streamMoved(const LoopLocked&, RecordStream&) {}
        virtual void streamSuspended(const LoopLocked&, RecordStream&, bool) {}

    protected:
        ~Events() = default;
    };

    RecordStream() = default;
    ~RecordStream() = default;  // released by its owner first
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // A new, unconnected stream in the sink's format; false (nothing made) where the server's
    // library refuses it.
    bool make(const LoopLocked&, pa_context* context, const char* name, const pa_sample_spec& spec,
              const pa_channel_map& map, Events& events);
    // Records `monitor`, or only what the sink input `input` plays there (PA_INVALID_INDEX: all of
    // it), a fragment at a time. Never moved elsewhere: a stream whose source goes fails. Channels
    // are taken by position as they are, whatever the server's configuration says. False where the
    // call itself fails; the answer comes as a state.
    bool connect(const LoopLocked&, const char* monitor, std::uint32_t input, pa_usec_t fragmentUsec);
    // How much the server hands over at a time, from now on; the answer is not waited for.
    void setFragment(const LoopLocked&, pa_usec_t fragmentUsec);
    // Whatever its state; the stream is gone from here on.
    void release(const LoopLocked&);

    bool made() const { return stream != nullptr; }
    pa_stream_state_t state() const { return stream ? pa_stream_get_state(stream) : PA_STREAM_UNCONNECTED; }
    bool suspended() const { return stream && pa_stream_is_suspended(stream) == 1; }
    // The source it records, once ready.
    std::uint32_t source() const { return stream ? pa_stream_get_device_index(stream) : PA_INVALID_INDEX; }

private:
    pa_buffer_attr attributes(pa_usec_t fragmentUsec) const;

    static void onState(pa_stream* stream, void* userdata);
    static void onReadable(pa_stream* stream, std::size_t, void* userdata);
    static void onMoved(pa_stream*, void* userdata);
    static void onSuspended(pa_stream* stream, void* userdata);
    static void finishRelease(pa_stream* stream, void*);

    pa_stream* stream = nullptr;
    Events* events = nullptr;
    pa_sample_spec spec{};
};

}  // namespace quillcast::pulse
