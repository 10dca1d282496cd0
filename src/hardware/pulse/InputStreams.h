// What the applications play on the tap's sink, before the sink's volume and mute: one record
// stream per sink input, through that input's own monitor (pa_stream_set_monitor_stream), each
// after its own volume and mute, summed by InputMix on the sink's time line. Which inputs are
// followed, and when the sink's own monitor carries the capture instead, FollowPolicy decides;
// this carries out its actions on the server and tells it what came of them.
//
// On PipeWire, a sink whose monitor is before its volume and mute needs none of this: its monitor
// alone is the capture.
//
// A helper held up for a while (stopped, starved of the processor) finds every stream's audio of that
// time waiting, and the server hands it over stream by stream: on PipeWire the monitor's backlog
// first, which runs the clock seconds past inputs that still owe theirs. In a hold-up's backlog
// window (HoldUp) the mix waits for every input's backlog and hands it out as it comes, each input's
// audio at its own position, so nothing the server kept is lost and the inputs stay in line. What
// the server itself dropped (a hold-up longer than its buffer) is measured on what the capture
// delivers, and lost, for the owner to count; the owner paces the backlog out (TapStream).
//
// A stream the server connects to anything but its input's monitor (PipeWire links a stream whose
// input has just gone to the default source: on a desktop, the microphone) is closed unheard.
//
// All under the loop lock: the owner's control calls take it, the loop thread's callbacks run in it.
#pragma once

#include "Connection.h"
#include "FollowPolicy.h"
#include "HoldUp.h"
#include "InputMix.h"
#include "RecordStream.h"

#include <array>
#include <optional>

namespace quillcast::pulse {

class InputStreams {
public:
    static constexpr std::size_t kMaxInputs = FollowPolicy::kLimit;
    // A leaving input keeps its slot of the mix until its audio has gone out, so that a newcomer
    // is never refused: as many again as may be followed.
    static constexpr std::size_t kSlots = 2 * kMaxInputs;

    // off: not recording. following: the mix of the inputs' streams is the capture. fallback: the
    // sink's monitor is, its data as it comes (while the inputs' streams open again, too).
    enum class State { off, following, fallback };

    explicit InputStreams(Connection& connection) : connection(connection) {}
    ~InputStreams() = default;
    InputStreams(const InputStreams&) = delete;
    InputStreams& operator=(const InputStreams&) = delete;

    // The tap's format is known: the mix is made here, never while recording. `output` receives the
    // mixed frames, interleaved, under the loop lock.
    void prepare(const SinkInfo& sink, const pa_sample_spec& spec, InputMix::Output output, void* context);
    // off → following: asks the server for the sink's inputs.
    void begin(const LoopLocked&);
    // → off, every stream released and the mix back at 0.
    void end(const LoopLocked&);
    // A sink-input event of the server.
    void inputEvent(const LoopLocked&, pa_subscription_event_type_t kind, std::uint32_t index);
    // A sink changed. PipeWire may tell of an input's move to another sink only as changes of the
    // sinks: every input is looked at again.
    void sinkEvent(const LoopLocked&);
    // Called whenever the monitor delivers or the watch ticks: what the policy waited for, and the
    // return to the inputs' streams once the monitor has caught up with the mix.
    void tick(const LoopLocked&);
    // The sink's monitor delivered `frames` sample frames: the clock of the mix (following only).
    void advance(const LoopLocked&, std::size_t frames);
    // The capture delivered `frames`, data or silence, as they come (before a backlog's pace): what
    // the server dropped in a hold-up is measured on them, whichever streams carry them.
    void delivered(const LoopLocked&, std::size_t frames);
    // The sample frames the server dropped, since the last call.
    std::size_t takeLost() {
        const std::size_t frames = lostFrames;
        lostFrames = 0;
        return frames;
    }
    // Whether a hold-up's backlog window is open: what comes now is mostly backlog.
    bool heldUp() const { return holdUp.inBacklog(lastAwake); }
    // Whether the mix hands out frames faster than real time now: a backlog, or a late input's
    // catch-up.
    bool catchingUp() const { return current == State::following && mix->catchingUp(); }
    // While the server has the sink suspended the capture is the clock's silence, as the user
    // hears it: some servers keep an input's own monitor running meanwhile.
    void suspend(const LoopLocked&, bool suspended);

    State state() const { return current; }
    // Whether any application's stream carries the capture now.
    bool followingAny() const {
        if (current != State::following)
            return false;
        for (const Entry& entry : entries)
            if (entry.index != PA_INVALID_INDEX)
                return true;
        return false;
    }
    // Monitor frames to drop before the monitor's data is the capture (fallback only).
    std::size_t& skip() { return skipFrames; }

private:
    struct Entry final : RecordStream::Events {
        InputStreams* owner = nullptr;
        std::uint32_t index = PA_INVALID_INDEX;  // the sink input; PA_INVALID_INDEX: a free entry
        RecordStream stream;
        InputMix::Slot slot = InputMix::kNoSlot;

        void streamState(const LoopLocked&, RecordStream&, pa_stream_state_t state) override;
        void streamData(const LoopLocked&, RecordStream&, const void* data, std::size_t bytes) override;
    };

    void awake(const LoopLocked&);
    void carryOut(const LoopLocked&);
    void open(const LoopLocked&, std::uint32_t index);
    void close(const LoopLocked&, Entry& entry);
    void look(const LoopLocked&, std::uint32_t index);
    void giveWay();
    void takeOver(const LoopLocked&);
    Entry* find(std::uint32_t index);

    void seen(const pa_sink_input_info& info);
    static void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata);
    static void onListInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata);
    static void onAwakeTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onRelistInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata);

    Connection& connection;
    State current = State::off;
    SinkInfo sink;
    pa_sample_spec spec{};
    std::size_t frameBytes = sizeof(float);
    std::optional<InputMix> mix;
    FollowPolicy policy;
    std::array<Entry, kMaxInputs> entries{};
    std::size_t skipFrames = 0;
    // Hold-ups: the loop's last callback, and the frames the server dropped.
    HoldUp holdUp;
    pa_usec_t lastAwake = 0;
    // Keeps the loop awake while the server sends nothing (PipeWire may hold every stream back for
    // a second or more under load), so that only the helper's own hold-up leaves a gap between
    // callbacks.
    pa_time_event* awakeTimer = nullptr;
    std::size_t lostFrames = 0;
    bool returning = false;  // the policy has the inputs' streams take over once the monitor caught up
    bool sinkSuspended = false;
    // One look at every input at a time; a sink event meanwhile asks for another after it.
    bool relisting = false;
    bool relistAgain = false;
    // Inputs looked at again this often, where the server does not tell of every move.
    static constexpr pa_usec_t kLookAroundUsec = 250 * PA_USEC_PER_MSEC;
    // Half the gap HoldUp takes for a hold-up.
    static constexpr pa_usec_t kAwakeUsec = HoldUp::kHeldUpUsec / 2;
    bool lookAround = false;
    bool monitorAlone = false;  // the sink's monitor is before its volume and mute: it is the capture
    pa_usec_t nextLookAround = 0;
};

}  // namespace quillcast::pulse
