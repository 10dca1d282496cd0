// Linux back end over a pulse sound server (PulseAudio, or PipeWire's pulse server). The default
// sink stands for the output device; the process tap is a record stream on that sink's monitor
// (TapStream); the objects Core Audio would have are imitated as EmulatedObjects.h lists them.
// Control calls run on the caller's thread under the threaded main loop's lock; the ones that
// wait on the server (connecting, a stream's start) give up after kControlTimeoutUsec
// (Connection). Reads never wait on it: they answer from what the connection has heard
// (ServerState, kept by StateFeed). The loop's own thread delivers audio and posts change notices
// to the listeners' queues.
//
// Statuses are the server's own error codes (PA_ERR_*, positive, as pa_strerror knows them);
// calls that make no sense here answer with the nearest of them. Only the default-output read
// connects; before that, calls that need the connection answer PA_ERR_BADSTATE where marked (*),
// else PA_ERR_NOENTITY. "Its error": the connection's, PA_ERR_TIMEOUT once the server is taken
// for hung. A buffer too small for a read: PA_ERR_INVALID.
//
//   getPropertyData (*)        as ServerState answers (the tap's values before a connection:
//                              PA_ERR_NOENTITY); on a hung or broken connection its error, but the
//                              aggregate device's liveness reads 0. The default output fails with
//                              PA_ERR_UNKNOWN once the second look has found this connection stale.
//                              A list gets as many whole entries as the buffer holds
//   getPropertyDataSize        a value's size from the table; a list's as its read would answer
//   setPropertyData            1 RunLoop: noErr, nothing to set; any other PA_ERR_NOTSUPPORTED
//   textToUTF8, releaseText    a text handle is a std::string the read allocated: read, deleted
//   createProcessTap (*)       the sink named by deviceUID, an unconnected record stream in its
//                              sample spec and channel map: 2. PA_ERR_EXIST while a tap is there,
//                              PA_ERR_NOTSUPPORTED for a spec that is not valid
//   destroyProcessTap (2)      releases the stream, forgets the tap; disconnects once nothing is left
//   createAggregateDevice      nothing on the server; 3 when its one tap is this tap, else PA_ERR_NOENTITY
//   destroyAggregateDevice (3) nothing on the server
//   createIOProcIDWithBlock    (3, with a tap) keeps the block and the queue; the handle is the back
//                              end's address; PA_ERR_EXIST while one is registered
//   destroyIOProcID            releases a started stream, drops the block; disconnects once nothing is left
//   deviceStart                connects the record stream to the sink's monitor (a new stream after a
//                              stop), starts its watch and the tracking of the default; noErr when started
//   deviceStop                 releases the stream, its watch and the tracking
//   addPropertyListenerBlock (*) on a live connection (else its error), for what the table lets
//                              be watched: else PA_ERR_NOTSUPPORTED
//   removePropertyListenerBlock the very block added, else PA_ERR_NOENTITY; disconnects once nothing is left
// IO-proc calls with another device or handle: PA_ERR_NOENTITY.
#include "hardware/AudioHardware.h"
#include "Connection.h"
#include "DefaultTracker.h"
#include "EmulatedObjects.h"
#include "hardware/IOProcRegistration.h"
#include "hardware/PropertyListeners.h"
#include "StateFeed.h"
#include "TapStream.h"

#include <set>

namespace quillcast {
namespace pulse {
namespace {

class PulseBackend final : public AudioHardware, ConnectionEvents, TapEvents, DefaultEvents, StateEvents {
public:
    PulseBackend() = default;
    ~PulseBackend() override { disconnect(); }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioDataSize, void* outData) override {
        const Property* property = propertyOf(object, *address);
        const Reading reading = property ? property->reading : Reading::none;
        if (reading == Reading::none)
            return PA_ERR_NOTSUPPORTED;
        if (*ioDataSize < sizeOf(reading))
            return PA_ERR_INVALID;
        Answer answer;
        if (const OSStatus status = read(*property, object, qualifierSize, qualifier, answer); status != noErr)
            return status;
        answer.copyTo(reading, ioDataSize, outData);
        return noErr;
    }

    // A value's size is the table's; a list's is that of the list a read would answer.
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32* outDataSize) override {
        const Property* property = propertyOf(object, *address);
        if (!property || property->reading == Reading::none)
            return PA_ERR_NOTSUPPORTED;
        if (sizeOf(property->reading) != 0) {
            *outDataSize = sizeOf(property->reading);
            return noErr;
        }
        Answer answer;
        const OSStatus status = read(*property, object, qualifierSize, qualifier, answer);
        if (status == noErr)
            *outDataSize = UInt32(answer.list.size() * sizeof(AudioObjectID));
        return status;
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
        if (!connection.loop())
            return PA_ERR_BADSTATE;
        LoopLock lock(connection.loop());
        if (tap.exists())
            return PA_ERR_EXIST;
        if (!connection.ready())
            return connection.error();
        const SinkInfo* sink = feed.state(lock).sinkNamed(description.deviceUID);
        if (!sink)
            return PA_ERR_NOENTITY;
        if (const OSStatus status = tap.create(lock, *sink, description.uuid); status != noErr)
            return status;
        defaultOutput.forget(lock);
        *outTapID = kTapObject;
        return noErr;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        if (!connection.loop() || tapID != kTapObject)
            return PA_ERR_NOENTITY;
        {
            LoopLock lock(connection.loop());
            defaultOutput.end(lock);
            tap.destroy(lock);
        }
        disconnectIfIdle();
        return noErr;
    }

    // The aggregate device adds nothing to the stream; it only has to name this tap.
    OSStatus createAggregateDevice(const AggregateDescription& description, AudioObjectID* outDeviceID) override {
        if (!connection.loop())
            return PA_ERR_NOENTITY;
        LoopLock lock(connection.loop());
        if (!tap.exists() || description.taps.size() != 1 || description.taps[0].uid != tap.uuid())
            return PA_ERR_NOENTITY;
        *outDeviceID = kAggregateObject;
        return noErr;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        return deviceID == kAggregateObject ? OSStatus(noErr) : OSStatus(PA_ERR_NOENTITY);
    }

    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device, dispatch_queue_t queue,
                                     AudioDeviceIOBlock block) override {
        if (!connection.loop() || device != kAggregateObject)
            return PA_ERR_NOENTITY;
        LoopLock lock(connection.loop());
        if (!tap.exists())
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
            LoopLock lock(connection.loop());
            if (ioProc.started())
                stopStream(lock);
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
        LoopLock lock(connection.loop());
        if (!ioProc.registered() || !tap.exists())
            return PA_ERR_NOENTITY;
        if (ioProc.started())
            return noErr;
        if (!connection.ready())
            return connection.error();
        const OSStatus status = tap.start(lock);
        if (status == noErr)
            defaultOutput.begin(lock, tap.sink().name);
        return status;
    }

    // Read callbacks run under the loop lock and finish their dispatch_sync before they return,
    // so once the lock is held here no delivery is under way, and none follows the released stream.
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        if (!isIOProc(device, ioProcID))
            return PA_ERR_NOENTITY;
        LoopLock lock(connection.loop());
        stopStream(lock);
        return noErr;
    }

    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        if (!connection.loop())
            return PA_ERR_BADSTATE;
        LoopLock lock(connection.loop());
        if (!connection.ready())
            return connection.error();
        const Property* property = propertyOf(object, *address);
        if (!property || property->firedBy == 0 || (property->needsTap && !tap.exists()))
            return PA_ERR_NOTSUPPORTED;
        listeners.add(object, *address, queue, listener);
        if (property->object == Object::sink)
            watchedSinks.insert(object);
        return noErr;
    }

    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) override {
        if (!connection.loop())
            return PA_ERR_NOENTITY;
        bool removed;
        {
            LoopLock lock(connection.loop());
            removed = listeners.remove(object, *address, queue, listener);
            if (removed && objectOf(object) == Object::sink)
                watchedSinks.erase(watchedSinks.find(object));
        }
        if (!removed)
            return PA_ERR_NOENTITY;
        disconnectIfIdle();
        return noErr;
    }

private:
    bool isIOProc(AudioObjectID device, AudioDeviceIOProcID ioProcID) const {
        return connection.loop() && device == kAggregateObject && ioProcID == ioProc.handle();
    }

    void stopStream(const LoopLocked& held) {
        defaultOutput.end(held);
        tap.stop(held);
    }

    // A read, answered from what the connection knows of the server (never a wait on it); the
    // default output's connects first.
    OSStatus read(const Property& property, AudioObjectID object, UInt32 qualifierSize, const void* qualifier,
                  Answer& answer) {
        const bool ofTap = property.object == Object::tap || property.object == Object::aggregate;
        if (property.reading == Reading::defaultOutput)
            if (const OSStatus status = connect(); status != noErr)
                return status;
        if (!connection.loop())
            return ofTap ? PA_ERR_NOENTITY : PA_ERR_BADSTATE;
        OSStatus status;
        {
            LoopLock lock(connection.loop());
            if (property.reading == Reading::defaultOutput && defaultOutput.stale())
                return PA_ERR_UNKNOWN;
            // A hung or broken connection knows nothing any more; the tap's liveness says so itself.
            if (!connection.ready() && property.reading != Reading::alive)
                return connection.error();
            const bool usable = tap.usable() && connection.ready();
            const TapFacts facts{usable, tap.exists() ? &tap.sink() : nullptr, usable && ioProc.started()};
            status = feed.state(lock).answer(property.reading, object, qualifierSize, qualifier, facts, answer);
        }
        if (status != noErr && property.reading == Reading::defaultOutput)
            disconnectIfIdle();
        return status;
    }

    // Connects on first use, and learns what the server has; a connection that has died is
    // replaced only when nothing is built on it.
    OSStatus connect() {
        if (connection.loop()) {
            LoopLock lock(connection.loop());
            if (connection.ready())
                return noErr;
            if (tap.exists() || !listeners.empty())
                return connection.error();
        }
        disconnect();
        OSStatus status = connection.open();
        if (status == noErr) {
            LoopLock lock(connection.loop());
            status = feed.load(lock);
        }
        if (status != noErr)
            disconnect();
        return status;
    }

    void disconnect() {
        if (connection.loop()) {
            LoopLock lock(connection.loop());
            defaultOutput.forget(lock);
            tap.destroy(lock);
            feed.forget(lock);
        }
        connection.close();
    }

    // Once nothing is built on the connection it goes, with its thread and descriptors.
    void disconnectIfIdle() {
        if (!connection.loop())
            return;
        {
            LoopLock lock(connection.loop());
            if (tap.exists() || ioProc.registered() || !listeners.empty())
                return;
        }
        disconnect();
    }

    // Posts the notice of every property the happening fires. A sink's go to the sink named, or
    // where none is (the server lost), to every sink watched.
    void fire(const LoopLocked&, Happening happening, std::uint32_t sinkIndex = PA_INVALID_INDEX) {
        for (const Property& property : kProperties) {
            if (!(property.firedBy & happening))
                continue;
            if (property.object != Object::sink)
                listeners.fire(idOf(property.object), property.selector, property.scope);
            else if (sinkIndex != PA_INVALID_INDEX)
                listeners.fire(kSinkBase + sinkIndex, property.selector, property.scope);
            else
                for (auto sink = watchedSinks.begin(); sink != watchedSinks.end();
                     sink = watchedSinks.upper_bound(*sink))
                    listeners.fire(*sink, property.selector, property.scope);
        }
    }

    bool tapSink(std::uint32_t index) const { return tap.exists() && index == tap.sink().index; }

    // The server is gone, or hung: it takes the output and the tap with it, as a restarted
    // service does.
    void loseServer(const LoopLocked& held) {
        fire(held, kServerLost);
        tap.lose(held);
    }

    void connectionLost(const LoopLocked& held) override { loseServer(held); }

    // The kept state asks what changed; the notices wait for its answer (StateEvents). Reported,
    // not judged: the listener reads the value again and decides.
    void serverEvent(const LoopLocked& held, pa_subscription_event_type_t event, std::uint32_t index) override {
        feed.event(held, event, index);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && kind == PA_SUBSCRIPTION_EVENT_NEW)
            defaultOutput.clientArrived(held, index);
        else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
            defaultOutput.clientChanged(held, index);
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            tap.inputEvent(held, pa_subscription_event_type_t(kind), index);
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
            tap.sinkEvent(held);
    }

    void serverKept(const LoopLocked& held) override { fire(held, kServerChanged); }

    void sinkKept(const LoopLocked& held, std::uint32_t index) override {
        fire(held, kOutputChanged, index);
        if (tapSink(index))
            fire(held, kSinkChanged);
    }

    void sinkRemoved(const LoopLocked& held, std::uint32_t index) override {
        fire(held, kOutputGone, index);
        if (tapSink(index))
            tap.lose(held);
    }

    void tapLost(const LoopLocked& held) override { fire(held, kTapLost); }

    // Hung: reported like a lost server, and every call from now on fails at once.
    void tapStalled(const LoopLocked& held) override {
        connection.markHung(held);
        loseServer(held);
    }

    void defaultStale(const LoopLocked& held) override { fire(held, kDefaultStale); }

    // Shared with the loop thread; touched only under the loop lock, or before it runs.
    Connection connection{*this};
    StateFeed feed{connection, *this};
    IOProcRegistration ioProc{reinterpret_cast<AudioDeviceIOProcID>(this)};
    TapStream tap{connection, ioProc, *this};
    DefaultTracker defaultOutput{connection, *this};
    PropertyListeners listeners;
    std::multiset<AudioObjectID> watchedSinks;  // a sink object for each listener on one
};

}  // namespace
}  // namespace pulse

AudioHardware& systemAudioHardware() {
    // Never destroyed: no exit-time destructor races the loop thread or the queues.
    static auto* hardware = new pulse::PulseBackend();
    return *hardware;
}

}  // namespace quillcast
