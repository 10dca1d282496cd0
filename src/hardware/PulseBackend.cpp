// Linux back end over a pulse sound server (PulseAudio, or PipeWire's pulse server). The default
// sink stands for the output device; the process tap is a record stream on that sink's monitor in
// the sink's own sample spec and channel map, so the server remixes nothing and the writer takes
// the mean of the channels itself, as it does on macOS (servers weigh channels by position, or
// refuse to remix at all). Control calls run on the caller's thread under the threaded main
// loop's lock and give up after kControlTimeoutUsec; the loop's own thread delivers audio with
// dispatch_sync onto the IO queue, keeps the time line whole while the sink is suspended, and
// posts change notices to the listeners' queues.
//
// Statuses are the server's own error codes (PA_ERR_*, positive, as pa_strerror knows them);
// calls that make no sense here answer with the nearest of them.
//
// Each call, what it does on the server, and its status where that has no meaning. Objects: 1
// the system, 2 the tap, 3 the aggregate device, 16 + n the sink of index n. "Its error": the
// connection's error, PA_ERR_TIMEOUT once the server is taken for hung (see connected()). Only
// the default-output read connects; before that, calls that need the connection answer
// PA_ERR_BADSTATE where marked (*), else PA_ERR_NOENTITY. A buffer too small: PA_ERR_INVALID.
//
//   getPropertyData
//     1  DefaultOutputDevice   connects on first use; @DEFAULT_SINK@ as 16 + its index. PA_ERR_UNKNOWN
//                              once the second look (checkDefault) has found this connection stale
//     16+ DeviceUID (*)        the sink's name, as a text handle
//     2  TapPropertyFormat     the tap's sink as it is now: its rate and channels, interleaved float32;
//                              PA_ERR_NOENTITY with no tap, a lost one, or a sink that moved its channels
//     3  DeviceIsAlive         1 while the tap is there and not lost, on a good connection; else 0
//     any other                PA_ERR_NOTSUPPORTED
//   setPropertyData            1 RunLoop: noErr, nothing to set; any other PA_ERR_NOTSUPPORTED
//   textToUTF8, releaseText    a text handle is a std::string the read allocated: read, deleted
//   createProcessTap (*)       the sink named by deviceUID, an unconnected record stream in its sample
//                              spec and channel map: 2. PA_ERR_EXIST while a tap is there,
//                              PA_ERR_NOTSUPPORTED for a spec that is not valid
//   destroyProcessTap (2)      releases the stream, forgets the tap; disconnects once nothing is left
//   createAggregateDevice      nothing on the server; 3 when its one tap is this tap, else PA_ERR_NOENTITY
//   destroyAggregateDevice (3) nothing on the server
//   createIOProcIDWithBlock    (3, with a tap) keeps the block and the queue; the handle is the back
//                              end's address; PA_ERR_EXIST while one is registered
//   destroyIOProcID            releases a started stream, drops the block; disconnects once nothing is left
//   deviceStart                connects the record stream to the sink's monitor (a new stream after a
//                              stop) and starts the watch; noErr when started already
//   deviceStop                 releases the stream, the watch and the second look
//   addPropertyListenerBlock (*) on a live connection (else its error), fired by
//     1  DefaultOutputDevice   a server change event, a lost or hung server, a stale default
//     1  ServiceRestarted      a lost or hung server
//     2  TapPropertyFormat     a change event of the tap's sink, and whatever fires 3
//     3  DeviceIsAlive         the sink removed, the stream failed or moved, a lost or hung server
//     any other, or 2 and 3 with no tap: PA_ERR_NOTSUPPORTED
//   removePropertyListenerBlock the very block added, else PA_ERR_NOENTITY; disconnects once nothing is left
// IO-proc calls with another device or handle, and unknown objects: PA_ERR_NOENTITY.
#include "AudioHardware.h"
#include "IOProcRegistration.h"
#include "PropertyListeners.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillcast {

class PulseBackend;

namespace {

// Sinks are numbered from kSinkBase, so no sink collides with the unknown object (0), the
// system object (1), the tap or the aggregate device.
constexpr AudioObjectID kTapObject = 2;
constexpr AudioObjectID kAggregateObject = 3;
constexpr AudioObjectID kSinkBase = 16;

// The fragment is also the latency the stream asks of the sink (PA_STREAM_ADJUST_LATENCY), and so
// of every application playing there: an idle PulseAudio null sink goes from 2 s to this while
// capture runs. Captions do not need less: against parec on the same sink (README, Benchmarks)
// 10 ms cost about a third more CPU than 20 ms, and 20 ms and 40 ms cost the same, with the
// same click delay while a player kept the sink at its own lower latency; so the largest of
// those, which asks least of the user's output.
constexpr pa_usec_t kFragmentUsec = 40 * PA_USEC_PER_MSEC;

// A control call (connect, a query, a stream start) that the server leaves unanswered this long
// fails with PA_ERR_TIMEOUT; libpulse's own limit is 30 s.
constexpr pa_usec_t kControlTimeoutUsec = 5 * PA_USEC_PER_SEC;

// A running stream is watched this often. One whose sink is not suspended and that has delivered
// nothing for kStallUsec (kFirstDataUsec before its first data: an idle sink may first finish a
// long block) means a hung server, reported like a lost one.
constexpr pa_usec_t kWatchUsec = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kStallUsec = 2500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kFirstDataUsec = 4 * PA_USEC_PER_SEC;

// Stands in for a hole in the recorded stream and for a suspended sink; static, so no delivery
// allocates. Holds whole sample frames of up to PA_CHANNELS_MAX channels.
constexpr std::size_t kSilenceSamples = 8192;
const float kSilence[kSilenceSamples] = {};
static_assert(kSilenceSamples % PA_CHANNELS_MAX == 0);

// Proof that the loop lock is held, for helpers that need it: a LoopLock the caller took, or the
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

// Made only by the back end's own loop callbacks.
class LoopCallback final : public LoopLocked {
    friend class quillcast::PulseBackend;
    LoopCallback() = default;
};

struct SinkQuery {
    bool found = false;
    std::uint32_t index = 0;
    std::string name;
    std::string monitor;
    pa_sample_spec spec{};
    pa_channel_map map{};

    static void onInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* query = static_cast<SinkQuery*>(userdata);
        if (eol != 0 || !info)
            return;
        *query = {true,
                  info->index,
                  info->name,
                  info->monitor_source_name ? info->monitor_source_name : "",
                  info->sample_spec,
                  info->channel_map};
    }
};

}  // namespace

class PulseBackend final : public AudioHardware {
public:
    PulseBackend() { delivery.mNumberBuffers = 1; }
    ~PulseBackend() override { disconnect(); }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32* ioDataSize, void* outData) override {
        const AudioObjectPropertySelector selector = address->mSelector;
        if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDefaultOutputDevice)
            return readSink(nullptr, ioDataSize, outData);
        if (object >= kSinkBase && selector == kAudioDevicePropertyDeviceUID)
            return readSink(&object, ioDataSize, outData);
        if (object == kAggregateObject && selector == kAudioDevicePropertyDeviceIsAlive)
            return readAlive(ioDataSize, outData);
        if (object != kTapObject || selector != kTapPropertyFormat)
            return PA_ERR_NOTSUPPORTED;
        if (*ioDataSize < sizeof(AudioStreamBasicDescription))
            return PA_ERR_INVALID;
        if (!loop)
            return PA_ERR_NOENTITY;
        AudioStreamBasicDescription format{};
        {
            // Read afresh: a listener compares this with what start saw. The stream records the
            // sink's channels by position, so a sink that has moved its channels has left the
            // tap's format behind even at the same count: the read fails.
            LoopLock lock(loop);
            if (!tapExists || tapLost)
                return PA_ERR_NOENTITY;
            SinkQuery sink;
            const OSStatus status = query(
                lock,
                connected() ? pa_context_get_sink_info_by_index(context, tapSink, SinkQuery::onInfo, &sink) : nullptr,
                sink);
            if (status != noErr)
                return status;
            if (sink.spec.channels == tapSpec.channels && !pa_channel_map_equal(&sink.map, &tapMap))
                return PA_ERR_NOENTITY;
            format.mSampleRate = sink.spec.rate;
            format.mChannelsPerFrame = sink.spec.channels;
        }
        // One interleaved buffer of the sink's channels.
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        format.mBytesPerPacket = format.mBytesPerFrame = sizeof(float) * format.mChannelsPerFrame;
        format.mFramesPerPacket = 1;
        format.mBitsPerChannel = 32;
        std::memcpy(outData, &format, sizeof format);
        *ioDataSize = sizeof format;
        return noErr;
    }

    // The notification run loop is Core Audio's own; there is nothing to set here.
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32, const void*) override {
        if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyRunLoop)
            return noErr;
        return PA_ERR_NOTSUPPORTED;
    }

    std::string textToUTF8(AudioText text) override { return *reinterpret_cast<const std::string*>(text); }
    void releaseText(AudioText text) override { delete reinterpret_cast<const std::string*>(text); }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) override {
        if (!loop)
            return PA_ERR_BADSTATE;
        LoopLock lock(loop);
        if (tapExists)
            return PA_ERR_EXIST;
        SinkQuery sink;
        OSStatus status = query(lock,
                                connected() ? pa_context_get_sink_info_by_name(context, description.deviceUID.c_str(),
                                                                               SinkQuery::onInfo, &sink)
                                            : nullptr,
                                sink);
        // The sink's own rate, channels and channel map: the server neither resamples nor remixes.
        tapSpec = {PA_SAMPLE_FLOAT32LE, sink.spec.rate, sink.spec.channels};
        tapMap = sink.map;
        if (status == noErr && !pa_sample_spec_valid(&tapSpec))
            status = PA_ERR_NOTSUPPORTED;
        if (status != noErr || (status = newStream(lock)) != noErr)
            return status;
        tapExists = true;
        tapLost = false;
        tapSinkName = sink.name;
        defaultView = DefaultView::Doubtful;
        checkIndex = PA_INVALID_INDEX;
        arrivedAt = 0;
        tapUUID = description.uuid;
        tapSink = sink.index;
        monitorName = sink.monitor;
        *outTapID = kTapObject;
        return noErr;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        if (!loop || tapID != kTapObject)
            return PA_ERR_NOENTITY;
        {
            LoopLock lock(loop);
            releaseStream(lock);
            tapExists = false;
        }
        disconnectIfIdle();
        return noErr;
    }

    // The aggregate device adds nothing to the stream; it only has to name this tap.
    OSStatus createAggregateDevice(const AggregateDescription& description, AudioObjectID* outDeviceID) override {
        if (!loop)
            return PA_ERR_NOENTITY;
        LoopLock lock(loop);
        if (!tapExists || description.taps.size() != 1 || description.taps[0].uid != tapUUID)
            return PA_ERR_NOENTITY;
        *outDeviceID = kAggregateObject;
        return noErr;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        return deviceID == kAggregateObject ? OSStatus(noErr) : OSStatus(PA_ERR_NOENTITY);
    }

    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device, dispatch_queue_t queue,
                                     AudioDeviceIOBlock block) override {
        if (!loop || device != kAggregateObject)
            return PA_ERR_NOENTITY;
        LoopLock lock(loop);
        if (!tapExists)
            return PA_ERR_NOENTITY;
        if (ioProc.registered())
            return PA_ERR_EXIST;
        ioProc.set(queue, block);
        *outIOProcID = ioProc.handle();
        return noErr;
    }

    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        if (!isIOProc(device, ioProcID))
            return PA_ERR_NOENTITY;
        IOProcRegistration::Held released;
        {
            LoopLock lock(loop);
            if (ioProc.started())
                releaseStream(lock);
            released = ioProc.take();
        }
        // Outside the lock: the block's captures (the writer) may go with it.
        IOProcRegistration::release(released);
        disconnectIfIdle();
        return noErr;
    }

    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        if (!isIOProc(device, ioProcID))
            return PA_ERR_NOENTITY;
        LoopLock lock(loop);
        if (!ioProc.registered() || !tapExists)
            return PA_ERR_NOENTITY;
        if (ioProc.started())
            return noErr;
        if (!connected())
            return contextError();
        // A stream connects once; a start after a stop records on a fresh one.
        if (!stream)
            if (const OSStatus status = newStream(lock); status != noErr)
                return status;
        pa_buffer_attr attributes;
        attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(pa_usec_to_bytes(kFragmentUsec, &tapSpec));
        // Not moved elsewhere when the sink goes: the stream fails, and that is reported as a change.
        // Channels are taken by position as they are, never remixed or remapped, whatever the
        // server's configuration says.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                             PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_NO_REMAP_CHANNELS);
        // From here on the IO block may run, as after AudioDeviceStart.
        ioProc.setStarted(true);
        OSStatus status = pa_stream_connect_record(stream, monitorName.c_str(), &attributes, flags) == 0
                              ? waitFor(lock, [this] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; })
                              : contextError();
        if (status == noErr && pa_stream_get_state(stream) == PA_STREAM_READY) {
            startWatch(lock);
            return noErr;
        }
        if (status == noErr)
            status = contextError();
        releaseStream(lock);
        return status;
    }

    // Read callbacks run under the loop lock and finish their dispatch_sync before they return,
    // so once the lock is held here no delivery is under way, and none follows the released stream.
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        if (!isIOProc(device, ioProcID))
            return PA_ERR_NOENTITY;
        LoopLock lock(loop);
        releaseStream(lock);
        return noErr;
    }

    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        if (!loop)
            return PA_ERR_BADSTATE;
        LoopLock lock(loop);
        if (!connected())
            return contextError();
        // What each watch follows on the server: a new default sink and a lost server for the
        // system object, the sink and its stream for the tap and the aggregate device.
        const AudioObjectPropertySelector selector = address->mSelector;
        const bool watched =
            (object == kAudioObjectSystemObject && (selector == kAudioHardwarePropertyDefaultOutputDevice ||
                                                    selector == kAudioHardwarePropertyServiceRestarted)) ||
            (object == kTapObject && tapExists && selector == kTapPropertyFormat) ||
            (object == kAggregateObject && tapExists && selector == kAudioDevicePropertyDeviceIsAlive);
        if (!watched)
            return PA_ERR_NOTSUPPORTED;
        listeners.add(object, *address, queue, listener);
        return noErr;
    }

    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        if (!loop)
            return PA_ERR_NOENTITY;
        bool removed;
        {
            LoopLock lock(loop);
            removed = listeners.remove(object, *address, queue, listener);
        }
        if (!removed)
            return PA_ERR_NOENTITY;
        disconnectIfIdle();
        return noErr;
    }

private:
    bool isIOProc(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
        return loop && device == kAggregateObject && ioProcID == ioProc.handle();
    }
    // A server that has let a control call time out, or a running stream stall, is taken for
    // hung: every later call fails at once rather than wait for it again.
    bool connected() const { return context && !hung && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }
    OSStatus contextError() const {
        if (hung)
            return PA_ERR_TIMEOUT;
        const int error = context ? pa_context_errno(context) : PA_ERR_BADSTATE;
        return error != PA_OK ? error : PA_ERR_UNKNOWN;
    }

    // Waits on the loop until done() holds: noErr; or until the connection fails
    // (a failing connection cancels every operation and wakes the wait): its error; or until the
    // server has left it unanswered for kControlTimeoutUsec: PA_ERR_TIMEOUT, and the server is
    // taken for hung.
    template <typename Done>
    OSStatus waitFor(const LoopLocked&, Done done) {
        struct Deadline {
            pa_threaded_mainloop* loop;
            bool passed = false;
        } deadline{loop};
        const auto onDeadline = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* reached = static_cast<Deadline*>(userdata);
            reached->passed = true;
            pa_threaded_mainloop_signal(reached->loop, 0);
        };
        pa_time_event* timer =
            connected() ? pa_context_rttime_new(context, pa_rtclock_now() + kControlTimeoutUsec, onDeadline, &deadline)
                        : nullptr;
        while (connected() && !done() && !deadline.passed)
            pa_threaded_mainloop_wait(loop);
        if (timer)
            pa_threaded_mainloop_get_api(loop)->time_free(timer);
        if (done())
            return noErr;
        if (deadline.passed)
            hung = true;
        return contextError();
    }

    // The default sink (sinkObject null) or the name of a sink; connects on the first read.
    OSStatus readSink(const AudioObjectID* sinkObject, UInt32* ioDataSize, void* outData) {
        if (*ioDataSize < (sinkObject ? sizeof(AudioText) : sizeof(AudioObjectID)))
            return PA_ERR_INVALID;
        OSStatus status = sinkObject ? (loop ? OSStatus(noErr) : OSStatus(PA_ERR_BADSTATE)) : connect();
        if (status != noErr)
            return status;
        SinkQuery sink;
        {
            LoopLock lock(loop);
            if (!sinkObject && defaultView == DefaultView::Stale)
                return PA_ERR_UNKNOWN;
            pa_operation* operation = nullptr;
            if (connected() && sinkObject)
                operation =
                    pa_context_get_sink_info_by_index(context, *sinkObject - kSinkBase, SinkQuery::onInfo, &sink);
            else if (connected())
                operation = pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", SinkQuery::onInfo, &sink);
            status = query(lock, operation, sink);
        }
        if (status != noErr) {
            disconnectIfIdle();
            return status;
        }
        if (sinkObject) {
            const AudioText text = reinterpret_cast<AudioText>(new std::string(sink.name));
            std::memcpy(outData, &text, sizeof text);
            *ioDataSize = sizeof text;
        } else {
            const AudioObjectID device = kSinkBase + sink.index;
            std::memcpy(outData, &device, sizeof device);
            *ioDataSize = sizeof device;
        }
        return noErr;
    }

    // Connects on first use; a connection that has died is replaced only when nothing is built on it.
    OSStatus connect() {
        if (loop) {
            LoopLock lock(loop);
            if (connected())
                return noErr;
            if (tapExists || !listeners.empty())
                return contextError();
        }
        disconnect();
        hung = false;
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return PA_ERR_INTERNAL;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Quillcast");
        OSStatus status = context ? OSStatus(noErr) : OSStatus(PA_ERR_INTERNAL);
        if (context) {
            pa_context_set_state_callback(context, onContextState, this);
            pa_context_set_subscribe_callback(context, onServerEvent, this);
        }
        // No autospawn: without a server there is nothing to capture, and the parent should hear so.
        if (status == noErr && (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
                                pa_threaded_mainloop_start(loop) < 0))
            status = contextError();
        if (status == noErr) {
            LoopLock lock(loop);
            status = waitFor(lock, [this] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
            const auto events = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                       PA_SUBSCRIPTION_MASK_CLIENT);
            if (status == noErr && !await(lock, pa_context_subscribe(context, events, nullptr, nullptr)))
                status = contextError();
        }
        if (status != noErr)
            disconnect();
        return status;
    }

    void disconnect() {
        if (!loop)
            return;
        {
            LoopLock lock(loop);
            releaseStream(lock);
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_set_subscribe_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
                context = nullptr;
            }
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    // Once nothing is built on the connection it goes, with its thread and descriptors.
    void disconnectIfIdle() {
        if (!loop)
            return;
        {
            LoopLock lock(loop);
            if (tapExists || ioProc.registered() || !listeners.empty())
                return;
        }
        disconnect();
    }

    // Waits for the operation to finish (see waitFor); true once it has.
    bool await(const LoopLocked& held, pa_operation* operation) {
        if (!operation)
            return false;
        const auto signal = [](pa_operation*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        };
        pa_operation_set_state_callback(operation, signal, loop);
        (void)waitFor(held, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        pa_operation_unref(operation);
        return done;
    }

    OSStatus query(const LoopLocked& held, pa_operation* operation, const SinkQuery& sink) {
        return await(held, operation) && sink.found ? noErr : contextError();
    }

    // An unconnected record stream of the tap's format.
    OSStatus newStream(const LoopLocked&) {
        stream = connected() ? pa_stream_new(context, "Quillcast System Audio", &tapSpec, &tapMap) : nullptr;
        if (!stream)
            return contextError();
        pa_stream_set_state_callback(stream, onStreamState, this);
        pa_stream_set_moved_callback(stream, onStreamMoved, this);
        pa_stream_set_suspended_callback(stream, onSuspended, this);
        pa_stream_set_read_callback(stream, onReadable, this);
        frameBytes = pa_frame_size(&tapSpec);
        delivery.mBuffers[0].mNumberChannels = tapSpec.channels;
        return noErr;
    }

    // Callbacks go first, so the loop thread never calls into a stream on its way out.
    void releaseStream(const LoopLocked& held) {
        ioProc.setStarted(false);
        endCheck(held);
        if (watchTimer) {
            pa_threaded_mainloop_get_api(loop)->time_free(watchTimer);
            watchTimer = nullptr;
        }
        if (!stream)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // 1 while the tap's stream and sink are there, 0 once either has gone.
    OSStatus readAlive(UInt32* ioDataSize, void* outData) {
        if (*ioDataSize < sizeof(UInt32))
            return PA_ERR_INVALID;
        if (!loop)
            return PA_ERR_NOENTITY;
        UInt32 alive;
        {
            LoopLock lock(loop);
            alive = tapExists && !tapLost && connected() ? 1 : 0;
        }
        std::memcpy(outData, &alive, sizeof alive);
        *ioDataSize = sizeof alive;
        return noErr;
    }

    void fire(const LoopLocked&, AudioObjectID object, AudioObjectPropertySelector selector) {
        listeners.fire(object, selector);
    }

    // The server is gone, or hung: it takes the output and the tap with it, as a restarted
    // service does.
    void loseServer(const LoopLocked& held) {
        fire(held, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        fire(held, kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
        loseTap(held);
    }

    // The stream or its sink is gone for good: reads say so from now on.
    void loseTap(const LoopLocked& held) {
        tapLost = true;
        fire(held, kTapObject, kTapPropertyFormat);
        fire(held, kAggregateObject, kAudioDevicePropertyDeviceIsAlive);
    }

    // The callbacks below run on the loop thread, under the loop lock: each says so with a
    // LoopCallback.
    static void onContextState(pa_context* context, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self->loseServer(onLoop);
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Reported, not judged: the listener reads the value again and decides. A new default
        // sink is announced as a change of the server.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
            self->fire(onLoop, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && kind == PA_SUBSCRIPTION_EVENT_NEW && self->tapExists)
            self->clientArrived(onLoop, index);
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK && self->tapExists && index == self->tapSink) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self->loseTap(onLoop);
            else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE)
                self->fire(onLoop, kTapObject, kTapPropertyFormat);
        }
    }

    // Our own disconnects detach these first, so an ending or a move seen here is the server's.
    static void onStreamState(pa_stream* stream, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self->loseTap(onLoop);
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onStreamMoved(pa_stream*, void* userdata) {
        const LoopCallback onLoop;
        static_cast<PulseBackend*>(userdata)->loseTap(onLoop);
    }

    // The stream just ready. The watch runs until the stream is released.
    void startWatch(const LoopLocked& held) {
        const pa_usec_t now = pa_rtclock_now();
        readsSeen = reads = 0;
        quietSince = now;
        beginSilence(held, now);
        silent = pa_stream_is_suspended(stream) == 1;
        watchTimer = pa_context_rttime_new(context, now + (silent ? kFragmentUsec : kWatchUsec), onWatch, this);
    }

    void beginSilence(const LoopLocked&, pa_usec_t now) {
        silenceFrom = now;
        silenceFrames = 0;
    }

    static void onSuspended(pa_stream* stream, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        if (!self->watchTimer)
            return;
        const pa_usec_t now = pa_rtclock_now();
        self->silent = pa_stream_is_suspended(stream) == 1;
        // Either way the stream owes nothing yet: silence counts from now, and so does a resumed
        // sink's first data.
        self->beginSilence(onLoop, now);
        self->quietSince = now;
        pa_context_rttime_restart(self->context, self->watchTimer, now + (self->silent ? kFragmentUsec : kWatchUsec));
    }

    // Part of the audio path while the sink is suspended: silence at the stream's rate, so the
    // time line stays whole; otherwise the test for a hung server.
    static void onWatch(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        const pa_usec_t now = pa_rtclock_now();
        const bool delivered = self->reads != self->readsSeen;
        self->readsSeen = self->reads;
        self->checkDefault(onLoop);
        if (self->silent) {
            // Audio that still comes (a server that does not really stop the sink) has the say.
            if (delivered)
                self->beginSilence(onLoop, now);
            const std::uint64_t due = (now - self->silenceFrom) * self->tapSpec.rate / PA_USEC_PER_SEC;
            self->deliverSilence(onLoop, std::size_t(due - self->silenceFrames) * self->frameBytes);
            self->silenceFrames = due;
            self->quietSince = now;
            pa_context_rttime_restart(self->context, self->watchTimer, now + kFragmentUsec);
            return;
        }
        if (delivered)
            self->quietSince = now;
        const pa_usec_t allowed = self->reads > 0 ? kStallUsec : kFirstDataUsec;
        if (now - self->quietSince < allowed) {
            pa_context_rttime_restart(self->context, self->watchTimer, now + kWatchUsec);
            return;
        }
        // Hung: reported like a lost server, and every read from now on fails at once.
        self->hung = true;
        self->loseServer(onLoop);
    }

    // The audio path: no allocation, no lock beyond the one the loop holds.
    static void onReadable(pa_stream* stream, std::size_t, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            ++self->reads;
            // A hole, where the server lost audio: silence keeps the time line.
            if (data)
                self->deliver(onLoop, data, bytes);
            else
                self->deliverSilence(onLoop, bytes);
            pa_stream_drop(stream);
        }
    }

    // PipeWire's pulse server (0.3.65 with its session manager) can keep a change of the default
    // sink from every connection that was there when it came, if a client is arriving at the same
    // moment: they name the old default, and hear of no change, until the next one. A connection
    // made afterwards names the right one. So the default is in doubt from the tap's start and
    // again whenever another client arrives; while it is, each watch moves a look over a second,
    // short-lived connection one step on: connect, ask (a watch after connecting, so that a change
    // racing this connection's own arrival has reached it), drop. A look that names another sink
    // than the one recorded makes this connection's view stale: its reads of the default fail
    // from then on, and the watchers hear of it. A look settles the doubt only if no other client
    // arrived while it ran or in the watch before it began: one that did may have switched after
    // the look connected. On the loop thread, suspended sink or not.
    void checkDefault(const LoopLocked& held) {
        switch (defaultView) {
        case DefaultView::Doubtful:
            arrivals = 0;
            checkOpened = pa_rtclock_now();
            checkContext = pa_context_new(pa_threaded_mainloop_get_api(loop), "Quillcast check");
            if (checkContext && pa_context_connect(checkContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0)
                defaultView = DefaultView::Connecting;
            else
                endCheck(held);
            return;
        case DefaultView::Connecting: {
            const pa_context_state_t state = pa_context_get_state(checkContext);
            if (state == PA_CONTEXT_READY) {
                // Arrivals before this one knew its own index: all but its own are others'.
                checkIndex = pa_context_get_index(checkContext);
                if (arrivals > 1 || (arrivals == 1 && lastArrival != checkIndex))
                    arrivedAt = pa_rtclock_now();
                if (pa_operation* operation = pa_context_get_server_info(checkContext, onCheckedDefault, this)) {
                    pa_operation_unref(operation);
                    defaultView = DefaultView::Asked;
                    return;
                }
            } else if (PA_CONTEXT_IS_GOOD(state)) {
                return;
            }
            endCheck(held);
            return;
        }
        case DefaultView::Asked:
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(checkContext)))
                endCheck(held);
            return;
        case DefaultView::Answered: {
            // A client that arrived shortly before this look connected may have switched after.
            const bool again = arrivedAt + kWatchUsec > checkOpened;
            endCheck(held);
            defaultView = again ? DefaultView::Doubtful : DefaultView::Sure;
            return;
        }
        case DefaultView::Sure:
        case DefaultView::Stale: return;
        }
    }

    void clientArrived(const LoopLocked&, std::uint32_t index) {
        if (defaultView == DefaultView::Connecting) {
            ++arrivals;
            lastArrival = index;
            return;
        }
        if (index == checkIndex || defaultView == DefaultView::Stale)
            return;
        arrivedAt = pa_rtclock_now();
        if (defaultView == DefaultView::Sure)
            defaultView = DefaultView::Doubtful;
    }

    static void onCheckedDefault(pa_context*, const pa_server_info* info, void* userdata) {
        const LoopCallback onLoop;
        auto* self = static_cast<PulseBackend*>(userdata);
        if (self->defaultView != DefaultView::Asked)
            return;
        self->defaultView = DefaultView::Answered;
        if (!info || !info->default_sink_name || !self->tapExists || self->tapLost ||
            self->tapSinkName == info->default_sink_name)
            return;
        self->defaultView = DefaultView::Stale;
        self->fire(onLoop, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }

    // Ends a look under way, which leaves the default in doubt. Never from the check connection's
    // own callbacks.
    void endCheck(const LoopLocked&) {
        if (defaultView == DefaultView::Connecting || defaultView == DefaultView::Asked ||
            defaultView == DefaultView::Answered)
            defaultView = DefaultView::Doubtful;
        if (!checkContext)
            return;
        pa_context_disconnect(checkContext);
        pa_context_unref(checkContext);
        checkContext = nullptr;
    }

    void deliverSilence(const LoopLocked& held, std::size_t bytes) {
        const std::size_t most = sizeof kSilence - sizeof kSilence % frameBytes;
        for (std::size_t left = bytes; left >= frameBytes;) {
            const std::size_t piece = left < most ? left : most;
            deliver(held, kSilence, piece);
            left -= piece;
        }
    }

    void deliver(const LoopLocked&, const void* data, std::size_t bytes) {
        if (!ioProc.started() || !ioProc.registered())
            return;
        AudioBuffer& buffer = delivery.mBuffers[0];
        buffer.mData = const_cast<void*>(data);
        buffer.mDataByteSize = UInt32(bytes - bytes % frameBytes);
        // As Core Audio does: the IO block runs synchronously on its queue. Nothing there waits
        // for the loop lock, so holding it here cannot deadlock.
        dispatch_sync_f(ioProc.queue(), this, [](void* userdata) {
            auto* self = static_cast<PulseBackend*>(userdata);
            self->ioProc.block()(nullptr, &self->delivery, nullptr, nullptr, nullptr);
        });
    }

    // Set and cleared on the caller's thread while the loop thread is not running.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // Shared with the loop thread, touched only under the loop lock.
    bool tapExists = false;
    bool tapLost = false;  // its stream or sink went away; only a new tap clears it
    std::string tapUUID;
    std::uint32_t tapSink = 0;
    std::string tapSinkName;
    pa_sample_spec tapSpec{};
    pa_channel_map tapMap{};
    std::size_t frameBytes = sizeof(float);
    std::string monitorName;
    pa_stream* stream = nullptr;
    IOProcRegistration ioProc{reinterpret_cast<AudioDeviceIOProcID>(this)};  // started: the IO block may run
    bool hung = false;                                                       // see connected()
    PropertyListeners listeners;
    // The watch of a running stream, on the loop thread.
    pa_time_event* watchTimer = nullptr;
    std::uint64_t reads = 0;      // deliveries from the server so far
    std::uint64_t readsSeen = 0;  // as the watch last saw them
    pa_usec_t quietSince = 0;     // when the watch last saw the stream deliver, or a reason not to
    bool silent = false;          // the sink is suspended
    pa_usec_t silenceFrom = 0;
    std::uint64_t silenceFrames = 0;  // sample frames of silence delivered since silenceFrom
    // The looks at the default (checkDefault), on the loop thread.
    enum class DefaultView {
        Doubtful,    // a look is due at the next watch
        Connecting,  // checkContext is connecting
        Asked,       // checkContext has been asked for the default
        Answered,    // it named the recorded sink; it goes at the next watch
        Sure,        // the last look agreed, and no other client has arrived since it began
        Stale,       // a look named another sink; until the next tap
    };
    DefaultView defaultView = DefaultView::Doubtful;
    pa_context* checkContext = nullptr;
    std::uint32_t checkIndex = PA_INVALID_INDEX;  // the last look's client, whose own arrival is no news
    unsigned arrivals = 0;                        // clients that arrived before the look knew its index
    std::uint32_t lastArrival = PA_INVALID_INDEX;
    pa_usec_t checkOpened = 0;  // when the look under way began to connect
    pa_usec_t arrivedAt = 0;    // when another client last arrived
    // Filled on the loop thread for each delivery, read by the IO block inside dispatch_sync.
    AudioBufferList delivery{};
};

AudioHardware& systemAudioHardware() {
    // Never destroyed: no exit-time destructor races the loop thread or the queues.
    static auto* hardware = new PulseBackend();
    return *hardware;
}

}  // namespace quillcast
