// What the parts of the pulse back end share: the proofs that the loop lock is held, the sink
// description the server gives, and the timing every part keeps to.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

namespace quillcast::pulse {

// The fragment is also the latency the stream asks of the sink (PA_STREAM_ADJUST_LATENCY), and so
// of every application playing there: an idle PulseAudio null sink goes from 2 s to this while
// capture runs. Captions do not need less: against parec on the same sink (README, Benchmarks)
// 10 ms cost about a third more CPU than 20 ms, and 20 ms and 40 ms cost the same, with the
// same click delay while a player kept the sink at its own lower latency; so the largest of
// those, which asks least of the user's output.
constexpr pa_usec_t kFragmentUsec = 40 * PA_USEC_PER_MSEC;

// While applications' own streams carry the audio (and ask the sink for the fragment), the sink's
// monitor is only their clock: it then comes this many fragments at a time. Each read of a stream
// costs the loop about as much as its audio does; on PipeWire, whose streams come at phases of
// their own, a monitor at the fragment cost half as much again as the applications' streams.
constexpr std::size_t kCoarseClockFragments = 4;

// What either server keeps of a record stream at most (its default maxlength, which the streams ask
// for): 10.9 s of 48 kHz stereo, 3.6 s of 5.1. A longer hold-up of the helper loses the rest.
constexpr std::size_t kServerBufferBytes = 4 * 1024 * 1024;

// A control call (connect, a query, a stream start) that the server leaves unanswered this long
// fails with PA_ERR_TIMEOUT; libpulse's own limit is 30 s.
constexpr pa_usec_t kControlTimeoutUsec = 5 * PA_USEC_PER_SEC;

// Proof that the loop lock is held, for code that needs it: a LoopLock the caller took, or the
// LoopCallback of a callback the loop thread runs (it runs them under its own lock).
class LoopLocked {
public:
    LoopLocked(const LoopLocked&) = delete;
    LoopLocked& operator=(const LoopLocked&) = delete;

protected:
    LoopLocked() = default;
    ~LoopLocked() = default;
};

class LoopLock final : public LoopLocked {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop); }

private:
    pa_threaded_mainloop* const loop;
};

// Made only at the top of a callback that the loop thread runs.
class LoopCallback final : public LoopLocked {
public:
    struct OnLoopThread {};
    explicit LoopCallback(OnLoopThread) {}
};
inline constexpr LoopCallback::OnLoopThread onLoopThread{};

// A sink as the server describes it.
struct SinkInfo {
    bool found = false;
    std::uint32_t index = 0;
    std::string name;
    std::string monitor;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::uint32_t monitorIndex = PA_INVALID_INDEX;
    // PipeWire applies a sink's volume and mute to its monitor only where the sink says so; the
    // pulse server says so of the sinks made through it, a session manager not of a sound card's.
    bool volumeOnMonitor = false;
    pa_sink_state_t state = PA_SINK_INVALID_STATE;

    // pa_sink_info_cb_t for pa_context_get_sink_info_by_*; userdata is the SinkInfo to fill.
    static void onInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata);
};

}  // namespace quillcast::pulse
