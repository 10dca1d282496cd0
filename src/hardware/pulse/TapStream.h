// The tap: what the applications play on one sink (InputStreams), on the time line of a record
// stream on the sink's monitor, all in the sink's own sample spec and channel map (the server
// neither resamples nor remixes, and the writer takes the mean of the channels itself); the
// monitor's watch; and the deliveries to the IO block. All under the loop lock: control calls take
// it, the loop thread's callbacks run in it.
#pragma once

#include "BacklogQueue.h"
#include "Connection.h"
#include "InputStreams.h"
#include "RecordStream.h"
#include "StreamWatch.h"

#include "hardware/AudioTypes.h"
#include "hardware/IOProcRegistration.h"

namespace quillcast::pulse {

// What the tap tells its owner, on the loop thread.
class TapEvents {
public:
    // The stream failed or was moved, or the sink went: the tap records nothing more.
    virtual void tapLost(const LoopLocked&) = 0;
    // The running stream has delivered nothing for too long, with its sink not suspended.
    virtual void tapStalled(const LoopLocked&) = 0;

protected:
    ~TapEvents() = default;
};

class TapStream final : RecordStream::Events {
public:
    // none: no tap. ready: made, its stream not recording (a fresh one is made for each start).
    // running: recording and watched; the IO block may run. lost: its stream or sink went away;
    // reads fail until it is destroyed.
    enum class State { none, ready, running, lost };

    TapStream(Connection& connection, IOProcRegistration& ioProc, TapEvents& events)
        : connection(connection), ioProc(ioProc), events(events) {
        delivery.mNumberBuffers = 1;
        deliveryTime.mFlags = kAudioTimeStampSampleTimeValid;
    }
    TapStream(const TapStream&) = delete;
    TapStream& operator=(const TapStream&) = delete;

    // none → ready, on the sink as the server describes it now.
    OSStatus create(const LoopLocked&, const SinkInfo& sink, const std::string& uuid);
    // ready → running. Fails with the stream released, still ready.
    OSStatus start(const LoopLocked&);
    // running → ready; lost stays lost.
    void stop(const LoopLocked&);
    // any → none.
    void destroy(const LoopLocked&);
    // ready or running → lost, and the owner hears of it.
    void lose(const LoopLocked&);
    // A sink-input event of the server.
    void inputEvent(const LoopLocked& held, pa_subscription_event_type_t kind, std::uint32_t index) {
        if (current == State::running)
            inputs.inputEvent(held, kind, index);
    }

    // A sink changed, this one or another.
    void sinkEvent(const LoopLocked& held) {
        if (current == State::running)
            inputs.sinkEvent(held);
    }

    bool exists() const { return current != State::none; }
    bool usable() const { return current == State::ready || current == State::running; }
    const std::string& uuid() const { return tapUUID; }
    // The sink as it was when the tap was made (ServerState answers how it is now).
    const SinkInfo& sink() const { return tapSink; }

private:
    OSStatus newStream(const LoopLocked&);
    void releaseStream(const LoopLocked&);

    void streamState(const LoopLocked&, RecordStream&, pa_stream_state_t state) override;
    void streamData(const LoopLocked&, RecordStream&, const void* data, std::size_t bytes) override;
    void streamMoved(const LoopLocked&, RecordStream&) override;
    void streamSuspended(const LoopLocked&, RecordStream&, bool suspended) override;
    void fromMonitor(const LoopLocked&, const void* data, std::size_t bytes);
    void setClock(const LoopLocked&, bool coarse);
    void deliverSilence(const LoopLocked&, std::size_t bytes);
    void deliver(const LoopLocked&, const void* data, std::size_t bytes);
    void handOut(const LoopLocked&, const void* data, std::size_t bytes, bool queued);
    void pace(const LoopLocked&);

    static void onPace(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onWatch(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    static void onMixed(void* userdata, const float* samples, std::size_t frames);

    Connection& connection;
    IOProcRegistration& ioProc;  // started: the IO block may run
    TapEvents& events;

    State current = State::none;
    std::string tapUUID;
    SinkInfo tapSink;
    pa_sample_spec spec{};
    std::size_t frameBytes = sizeof(float);
    RecordStream stream;
    pa_time_event* watchTimer = nullptr;
    StreamWatch watch;
    InputStreams inputs{connection};
    bool coarseClock = false;  // the monitor comes kCoarseClockFragments at a time
    // Filled on the loop thread for each delivery, read by the IO block inside dispatch_sync.
    AudioBufferList delivery{};
    // Where each delivery starts on the capture's time line: the frames delivered since the start,
    // and those known lost (what the server dropped in a hold-up, silence the watch could not make
    // up). A lost span shows as a marked jump of the next delivery's sample time; a backlog's
    // delivery is marked as one.
    AudioTimeStamp deliveryTime{};
    std::uint64_t sampleTime = 0;
    // A hold-up's backlog, and the timer that hands it out at its pace.
    BacklogQueue backlog;
    pa_time_event* paceTimer = nullptr;
};

}  // namespace quillcast::pulse
