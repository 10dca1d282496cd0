#include "TapStream.h"

#include <algorithm>
#include <cstring>

namespace quillcast::pulse {
namespace {

// Stands in for a hole in the recorded stream and for a suspended sink; static, so no delivery
// allocates. Holds whole sample frames of up to PA_CHANNELS_MAX channels.
constexpr std::size_t kSilenceSamples = 8192;
const float kSilence[kSilenceSamples] = {};
static_assert(kSilenceSamples % PA_CHANNELS_MAX == 0);

}  // namespace

OSStatus TapStream::create(const LoopLocked& held, const SinkInfo& sink, const std::string& uuid) {
    if (current != State::none)
        return PA_ERR_EXIST;
    spec = {PA_SAMPLE_FLOAT32LE, sink.spec.rate, sink.spec.channels};
    if (!pa_sample_spec_valid(&spec))
        return PA_ERR_NOTSUPPORTED;
    tapSink = sink;
    if (const OSStatus status = newStream(held); status != noErr)
        return status;
    tapUUID = uuid;
    watch = StreamWatch(spec.rate);
    inputs.prepare(sink, spec, onMixed, this);
    // The most the server keeps, and what comes live while that goes out.
    backlog.prepare(kServerBufferBytes + pa_usec_to_bytes(2 * PA_USEC_PER_SEC, &spec), frameBytes, spec.rate);
    current = State::ready;
    return noErr;
}

OSStatus TapStream::start(const LoopLocked& held) {
    if (current == State::running)
        return noErr;
    if (current != State::ready)
        return PA_ERR_NOENTITY;
    if (!connection.ready())
        return connection.error();
    // A stream connects once; a start after a stop records on a fresh one.
    if (!stream.made())
        if (const OSStatus status = newStream(held); status != noErr)
            return status;
    // From here on the IO block may run, as after AudioDeviceStart. A stream whose sink goes
    // fails, and that is reported as a change.
    ioProc.setStarted(true);
    OSStatus status = stream.connect(held, tapSink.monitor.c_str(), PA_INVALID_INDEX, kFragmentUsec)
                          ? connection.waitFor(held, [this] { return stream.state() != PA_STREAM_CREATING; })
                          : connection.error();
    if (status == noErr && stream.state() == PA_STREAM_READY) {
        const pa_usec_t next = watch.start(pa_rtclock_now(), stream.suspended());
        watchTimer = connection.newTimer(held, next, onWatch, this);
        coarseClock = false;
        sampleTime = 0;
        inputs.begin(held);
        inputs.suspend(held, watch.suspended());
        current = State::running;
        return noErr;
    }
    if (status == noErr)
        status = connection.error();
    releaseStream(held);
    return status;
}

void TapStream::stop(const LoopLocked& held) {
    releaseStream(held);
    if (current == State::running)
        current = State::ready;
}

void TapStream::destroy(const LoopLocked& held) {
    releaseStream(held);
    current = State::none;
}

void TapStream::lose(const LoopLocked& held) {
    if (!usable())
        return;
    current = State::lost;
    events.tapLost(held);
}

// An unconnected record stream of the tap's format.
OSStatus TapStream::newStream(const LoopLocked& held) {
    if (!connection.ready() ||
        !stream.make(held, connection.context(), "Quillcast System Audio", spec, tapSink.map, *this))
        return connection.error();
    frameBytes = pa_frame_size(&spec);
    delivery.mBuffers[0].mNumberChannels = spec.channels;
    return noErr;
}

void TapStream::releaseStream(const LoopLocked& held) {
    ioProc.setStarted(false);
    inputs.end(held);
    connection.freeTimer(held, watchTimer);
    connection.freeTimer(held, paceTimer);
    backlog.clear();
    stream.release(held);
}

// Our own releases come first, so an ending or a move seen here is the server's.
void TapStream::streamState(const LoopLocked& held, RecordStream&, pa_stream_state_t state) {
    if (!PA_STREAM_IS_GOOD(state))
        lose(held);
    pa_threaded_mainloop_signal(connection.loop(), 0);
}

void TapStream::streamMoved(const LoopLocked& held, RecordStream&) { lose(held); }

void TapStream::streamSuspended(const LoopLocked& held, RecordStream&, bool suspended) {
    if (!watchTimer)
        return;
    const pa_usec_t next = watch.suspend(pa_rtclock_now(), suspended);
    inputs.suspend(held, watch.suspended());
    connection.restartTimer(held, watchTimer, next);
}

// Part of the audio path while the sink is suspended: silence at the stream's rate, so the time
// line stays whole; otherwise the test for a hung server.
void TapStream::onWatch(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    auto* self = static_cast<TapStream*>(userdata);
    self->inputs.tick(onLoop);
    const StreamWatch::Verdict verdict = self->watch.tick(pa_rtclock_now());
    switch (verdict.kind) {
    case StreamWatch::Verdict::silence:
        self->fromMonitor(onLoop, nullptr, std::size_t(verdict.frames) * self->frameBytes);
        [[fallthrough]];
    case StreamWatch::Verdict::fine: self->connection.restartTimer(onLoop, self->watchTimer, verdict.next); break;
    case StreamWatch::Verdict::stalled: self->events.tapStalled(onLoop); break;
    }
}

// The audio path: no allocation, no lock beyond the one the loop holds.
void TapStream::streamData(const LoopLocked& held, RecordStream&, const void* data, std::size_t bytes) {
    watch.delivered(pa_rtclock_now());
    fromMonitor(held, data, bytes);
}

// The monitor's data, or silence in its place (a hole where the server lost audio, a suspended
// sink): the clock of the applications' mix, or in fallback the capture itself.
void TapStream::fromMonitor(const LoopLocked& held, const void* data, std::size_t bytes) {
    inputs.tick(held);
    if (inputs.followingAny() != coarseClock && stream.made())
        setClock(held, !coarseClock);
    if (inputs.state() == InputStreams::State::following) {
        inputs.advance(held, bytes / frameBytes);
        return;
    }
    std::size_t& skip = inputs.skip();
    const std::size_t skipped = std::min(skip, bytes / frameBytes);
    skip -= skipped;
    bytes -= skipped * frameBytes;
    if (data)
        deliver(held, static_cast<const char*>(data) + skipped * frameBytes, bytes);
    else
        deliverSilence(held, bytes);
}

// The monitor at the fragment while it is the capture or nothing plays (the latency asked of the
// sink), coarse while it only clocks the applications' streams, which ask the sink for the fragment
// themselves. Only when that changes, which the server's answer need not be waited for.
void TapStream::setClock(const LoopLocked& held, bool coarse) {
    coarseClock = coarse;
    stream.setFragment(held, (coarse ? kCoarseClockFragments : 1) * kFragmentUsec);
}

void TapStream::onMixed(void* userdata, const float* samples, std::size_t frames) {
    auto* self = static_cast<TapStream*>(userdata);
    // Called inside the mix's own calls, all made under the loop lock.
    const LoopCallback underLock(onLoopThread);
    self->deliver(underLock, samples, frames * self->frameBytes);
}

void TapStream::deliverSilence(const LoopLocked& held, std::size_t bytes) {
    const std::size_t most = sizeof kSilence - sizeof kSilence % frameBytes;
    for (std::size_t left = bytes; left >= frameBytes;) {
        const std::size_t piece = left < most ? left : most;
        deliver(held, kSilence, piece);
        left -= piece;
    }
}

// In a hold-up's backlog window, and for as long as any of its backlog waits, what comes goes
// behind it and out at its pace. Without room, what waits goes out at once, and the writer drops
// what the reader's pipe cannot take (counted, as for any slow reader).
void TapStream::deliver(const LoopLocked& held, const void* data, std::size_t bytes) {
    if (!ioProc.started() || !ioProc.registered())
        return;
    inputs.delivered(held, bytes / frameBytes);
    if (backlog.empty() && !inputs.heldUp()) {
        handOut(held, data, bytes, false);
        return;
    }
    const pa_usec_t now = pa_rtclock_now();
    if (!backlog.push(data, bytes)) {
        for (auto piece = backlog.next(); piece.second > 0; piece = backlog.next()) {
            handOut(held, piece.first, piece.second, true);
            backlog.pop(now, piece.second);
        }
        handOut(held, data, bytes, true);
        return;
    }
    if (!paceTimer)
        paceTimer = connection.newTimer(held, now, onPace, this);
}

void TapStream::onPace(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    const LoopCallback onLoop(onLoopThread);
    static_cast<TapStream*>(userdata)->pace(onLoop);
}

// What is due goes out a fragment at a time, so that each is one chunk of the writer.
void TapStream::pace(const LoopLocked& held) {
    const pa_usec_t now = pa_rtclock_now();
    const std::size_t fragment = pa_usec_to_bytes(kFragmentUsec, &spec);
    for (auto piece = backlog.next(now, fragment); piece.second > 0 && ioProc.started();
         piece = backlog.next(now, fragment)) {
        handOut(held, piece.first, piece.second, true);
        backlog.pop(now, piece.second);
    }
    if (!ioProc.started())
        backlog.clear();
    if (backlog.empty()) {
        connection.freeTimer(held, paceTimer);
        return;
    }
    connection.restartTimer(held, paceTimer, now + BacklogQueue::kTickUsec);
}

// What waits of a backlog is handed out first, so a lost span is taken only once none waits: it
// shows after the backlog.
void TapStream::handOut(const LoopLocked&, const void* data, std::size_t bytes, bool queued) {
    AudioBuffer& buffer = delivery.mBuffers[0];
    buffer.mData = const_cast<void*>(data);
    buffer.mDataByteSize = UInt32(bytes - bytes % frameBytes);
    const std::size_t lost = queued ? 0 : inputs.takeLost();
    sampleTime += lost;
    deliveryTime.mSampleTime = Float64(sampleTime);
    deliveryTime.mFlags = kAudioTimeStampSampleTimeValid | (lost > 0 ? kDeliveryLostSpan : 0) |
                          (queued || inputs.catchingUp() ? kDeliveryBacklog : 0);
    sampleTime += bytes / frameBytes;
    // As Core Audio does: the IO block runs synchronously on its queue. Nothing there waits for
    // the loop lock, so holding it here cannot deadlock.
    dispatch_sync_f(ioProc.queue(), this, [](void* userdata) {
        auto* self = static_cast<TapStream*>(userdata);
        self->ioProc.block()(nullptr, &self->delivery, &self->deliveryTime, nullptr, nullptr);
    });
}

}  // namespace quillcast::pulse
