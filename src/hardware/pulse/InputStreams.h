// What the applications play on the tap's sink, before the sink's volume and mute: one record
// stream per sink input, through that input's own monitor (pa_stream_set_monitor_stream), each
// after its own volume and mute, summed by InputMix on the sink's time line. Inputs that come to
// the sink join, ones that end or move away leave, a corked one stops holding the line.
//
// Where the server cannot (a stream refused its input's monitor) or there are more inputs than
// kMaxInputs, the sink's own monitor becomes the capture for the rest of the run, as it was before
// per-input recording: after the sink's volume and mute.
//
// All under the loop lock: the owner's control calls take it, the loop thread's callbacks run in it.
#pragma once

#include "Connection.h"
#include "InputMix.h"

#include <array>
#include <optional>

namespace quillcast::pulse {

class InputStreams {
public:
    // Every input a stream and a slot of the mix. Both servers take 16 at once with room to spare
    // (PulseAudio refuses the 257th monitor of a source; PipeWire starts to starve streams from
    // a few dozen), and a desktop rarely plays more than a handful.
    static constexpr std::size_t kMaxInputs = 16;

    // off: not recording. following: each input of the sink is recorded through its own monitor
    // and the mix is the capture. fallback: the sink's monitor is the capture, its data as it comes.
    enum class State { off, following, fallback };

    explicit InputStreams(Connection& connection) : connection(connection) {}
    ~InputStreams() = default;
    InputStreams(const InputStreams&) = delete;
    InputStreams& operator=(const InputStreams&) = delete;

    // The tap's format is known: the mix is made here, never while recording. `output` receives the
    // mixed frames, interleaved, under the loop lock.
    void prepare(const SinkInfo& sink, const pa_sample_spec& spec, InputMix::Output output, void* context);
    // off → following: asks the server for the sink's inputs and records each as it is named.
    void begin(const LoopLocked&);
    // → off, every stream released and the mix back at 0.
    void end(const LoopLocked&);
    // A sink-input event of the server.
    void inputEvent(const LoopLocked&, pa_subscription_event_type_t kind, std::uint32_t index);
    // The sink's monitor delivered `frames` sample frames: the clock of the mix. In fallback the
    // caller delivers the monitor's own data instead; `skip` of them first, which the mix had
    // already handed out when it gave way.
    void advance(const LoopLocked&, std::size_t frames);
    // While the server has the sink suspended the capture is the clock's silence, as the user
    // hears it: some servers keep an input's own monitor running meanwhile.
    void suspend(const LoopLocked&, bool suspended);
    // Streams that ended are released here, outside their own callbacks.
    void tidy(const LoopLocked&);

    State state() const { return current; }
    // Whether any application's stream is being followed now.
    bool followingAny() const {
        if (current != State::following)
            return false;
        for (const Input& input : inputs)
            if (input.index != PA_INVALID_INDEX)
                return true;
        return false;
    }
    // Monitor frames to drop before the monitor's data is the capture (fallback only).
    std::size_t& skip() { return skipFrames; }

private:
    struct Input {
        InputStreams* owner = nullptr;
        std::uint32_t index = PA_INVALID_INDEX;  // the sink input; PA_INVALID_INDEX: a free entry
        pa_stream* stream = nullptr;
        InputMix::Slot slot = InputMix::kNoSlot;
        bool ended = false;  // its stream failed: released by tidy
    };

    void look(const LoopLocked&, std::uint32_t index);
    void judge(const LoopLocked&, const pa_sink_input_info& info);
    void follow(const LoopLocked&, std::uint32_t index);
    void drop(const LoopLocked&, Input& input);
    void giveWay(const LoopLocked&);
    Input* find(std::uint32_t index);

    static void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata);
    static void onStreamState(pa_stream* stream, void* userdata);
    static void onReadable(pa_stream* stream, std::size_t, void* userdata);

    Connection& connection;
    State current = State::off;
    SinkInfo sink;
    pa_sample_spec spec{};
    std::size_t frameBytes = sizeof(float);
    std::optional<InputMix> mix;
    std::array<Input, kMaxInputs> inputs{};
    std::size_t skipFrames = 0;
    bool sinkSuspended = false;
};

}  // namespace quillcast::pulse
