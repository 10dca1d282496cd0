// Linux back end over a pulse sound server (PulseAudio, or PipeWire's pulse server). The default
// sink stands for the output device; the process tap is a record stream on that sink's monitor
// (TapStream); the objects Core Audio would have are imitated as EmulatedObjects.h lists them.
// Control calls run on the caller's thread under the threaded main loop's lock and give up after
// kControlTimeoutUsec (Connection); the loop's own thread delivers audio and posts change notices
// to the listeners' queues.
//
// Statuses are the server's own error codes (PA_ERR_*, positive, as pa_strerror knows them);
// calls that make no sense here answer with the nearest of them. Only the default-output read
// connects; before that, calls that need the connection answer PA_ERR_BADSTATE where marked (*),
// else PA_ERR_NOENTITY. "Its error": the connection's, PA_ERR_TIMEOUT once the server is taken
// for hung. A buffer too small for a read: PA_ERR_INVALID.
//
//   getPropertyData            as the table has it; the default output fails with PA_ERR_UNKNOWN
//                              once the second look has found this connection stale. A sink's values
//                              and the processes' are asked of the server at each read (before the
//                              first connection: PA_ERR_BADSTATE); a sink that has gone reads as not
//                              alive and fails the rest with PA_ERR_NOENTITY, as does a process none
//                              of whose clients is left. 'id2p' wants a pid_t as its qualifier, else
//                              PA_ERR_INVALID. A list gets as many whole entries as the buffer holds
//   getPropertyDataSize        a value's size from the table; a list's asked of the server, failing
//                              as its read would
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
#include "ProcessObjects.h"
#include "TapStream.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace quillcast {
namespace pulse {
namespace {

class PulseBackend final : public AudioHardware, ConnectionEvents, TapEvents, DefaultEvents {
public:
    PulseBackend() = default;
    ~PulseBackend() override { disconnect(); }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioDataSize, void* outData) override {
        const Property* property = propertyOf(object, *address);
        const Reading reading = property ? property->reading : Reading::none;
        if (reading == Reading::none)
            return PA_ERR_NOTSUPPORTED;
        if (sizeOf(reading) == 0)
            return readList(reading, object, ioDataSize, outData);
        if (*ioDataSize < sizeOf(reading))
            return PA_ERR_INVALID;
        switch (reading) {
        case Reading::defaultOutput: return readSink(nullptr, ioDataSize, outData);
        case Reading::deviceUID: return readSink(&object, ioDataSize, outData);
        case Reading::tapFormat:
            return readTap<AudioStreamBasicDescription>(
                ioDataSize, outData,
                [this](const LoopLocked& held, auto& format) { return tap.readFormat(held, format); });
        case Reading::nominalRate:
            return readTap<Float64>(ioDataSize, outData,
                                    [this](const LoopLocked& held, auto& rate) { return tap.readRate(held, rate); });
        case Reading::alive:
            // 1 while the tap's stream and sink are there, 0 once either has gone.
            return readTap<UInt32>(ioDataSize, outData, [this](const LoopLocked&, auto& alive) {
                alive = tap.usable() && connection.ready() ? 1 : 0;
                return OSStatus(noErr);
            });
        case Reading::running:
            // 1 while the tap's stream records for a started IO block.
            return readTap<UInt32>(ioDataSize, outData, [this](const LoopLocked&, auto& running) {
                running = ioProc.started() && tap.usable() && connection.ready() ? 1 : 0;
                return OSStatus(noErr);
            });
        case Reading::outputRate:
            return readOutput<Float64>(object, ioDataSize, outData, [](const SinkInfo& sink, auto& rate) {
                rate = sink.spec.rate;
                return sink.found;
            });
        case Reading::outputAlive:
            return readOutput<UInt32>(object, ioDataSize, outData, [](const SinkInfo& sink, auto& alive) {
                alive = sink.found ? 1 : 0;
                return true;
            });
        case Reading::outputRunning:
            return readOutput<UInt32>(object, ioDataSize, outData, [](const SinkInfo& sink, auto& running) {
                running = sink.state == PA_SINK_RUNNING ? 1 : 0;
                return sink.found;
            });
        case Reading::processOfPID: {
            pid_t pid = 0;
            if (qualifierSize != sizeof pid || !qualifier)
                return PA_ERR_INVALID;
            std::memcpy(&pid, qualifier, sizeof pid);
            return readProcesses<AudioObjectID>(ioDataSize, outData, [pid](const ProcessSnapshot& now, auto& found) {
                found = now.processOf(pid);
                return true;
            });
        }
        case Reading::runningOutput:
            return readProcesses<UInt32>(ioDataSize, outData, [object](const ProcessSnapshot& now, auto& running) {
                running = now.outputsOf(object).empty() ? 0 : 1;
                return now.has(object);
            });
        case Reading::none:
        case Reading::outputStreams:
        case Reading::processList:
        case Reading::outputDevices: break;
        }
        return PA_ERR_NOTSUPPORTED;
    }

    // A value's size is the table's; a list's is asked of the server, as its read would.
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32, const void*,
                                 UInt32* outDataSize) override {
        const Property* property = propertyOf(object, *address);
        const Reading reading = property ? property->reading : Reading::none;
        if (reading == Reading::none)
            return PA_ERR_NOTSUPPORTED;
        if (sizeOf(reading) != 0) {
            *outDataSize = sizeOf(reading);
            return noErr;
        }
        std::vector<AudioObjectID> list;
        const OSStatus status = queryList(reading, object, list);
        if (status == noErr)
            *outDataSize = UInt32(list.size() * sizeof(AudioObjectID));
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
        SinkInfo sink;
        OSStatus status = query(lock,
                                connection.ready()
                                    ? pa_context_get_sink_info_by_name(
                                          connection.context(), description.deviceUID.c_str(), SinkInfo::onInfo, &sink)
                                    : nullptr,
                                sink);
        if (status == noErr)
            status = tap.create(lock, sink, description.uuid);
        if (status != noErr)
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

    OSStatus query(const LoopLocked& held, pa_operation* operation, const SinkInfo& sink) {
        return connection.await(held, operation) && sink.found ? noErr : connection.error();
    }

    // The default sink (sinkObject null) or the name of a sink; connects on the first read.
    OSStatus readSink(const AudioObjectID* sinkObject, UInt32* ioDataSize, void* outData) {
        if (*ioDataSize < (sinkObject ? sizeof(AudioText) : sizeof(AudioObjectID)))
            return PA_ERR_INVALID;
        OSStatus status = sinkObject ? (connection.loop() ? OSStatus(noErr) : OSStatus(PA_ERR_BADSTATE)) : connect();
        if (status != noErr)
            return status;
        SinkInfo sink;
        {
            LoopLock lock(connection.loop());
            if (!sinkObject && defaultOutput.stale())
                return PA_ERR_UNKNOWN;
            pa_operation* operation = nullptr;
            if (connection.ready() && sinkObject)
                operation = pa_context_get_sink_info_by_index(connection.context(), *sinkObject - kSinkBase,
                                                              SinkInfo::onInfo, &sink);
            else if (connection.ready())
                operation =
                    pa_context_get_sink_info_by_name(connection.context(), "@DEFAULT_SINK@", SinkInfo::onInfo, &sink);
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

    // A value read under the lock and copied out; without a loop, `closed`.
    template <typename Value, typename Read>
    OSStatus readValue(OSStatus closed, UInt32* ioDataSize, void* outData, Read read) {
        if (*ioDataSize < sizeof(Value))
            return PA_ERR_INVALID;
        if (!connection.loop())
            return closed;
        Value value{};
        {
            LoopLock lock(connection.loop());
            if (const OSStatus status = read(lock, value); status != noErr)
                return status;
        }
        std::memcpy(outData, &value, sizeof value);
        *ioDataSize = sizeof value;
        return noErr;
    }

    // A value of the tap. The format and the rate are read afresh from the server: a listener
    // compares them with what start saw.
    template <typename Value, typename Read>
    OSStatus readTap(UInt32* ioDataSize, void* outData, Read read) {
        return readValue<Value>(PA_ERR_NOENTITY, ioDataSize, outData, read);
    }

    // A value of a sink object, from the sink as the server describes it now; `pick` answers
    // false where the value needs a sink that has gone (PA_ERR_NOENTITY).
    template <typename Value, typename Pick>
    OSStatus readOutput(AudioObjectID object, UInt32* ioDataSize, void* outData, Pick pick) {
        return readValue<Value>(PA_ERR_BADSTATE, ioDataSize, outData, [&](const LoopLocked& held, Value& value) {
            SinkInfo sink;
            if (const OSStatus status = querySink(held, object, sink); status != noErr)
                return status;
            return pick(sink, value) ? OSStatus(noErr) : OSStatus(PA_ERR_NOENTITY);
        });
    }

    // A value of the processes, from the server's lists now; `pick` answers false for a process
    // none of whose clients is left (PA_ERR_NOENTITY).
    template <typename Value, typename Pick>
    OSStatus readProcesses(UInt32* ioDataSize, void* outData, Pick pick) {
        return readValue<Value>(PA_ERR_BADSTATE, ioDataSize, outData, [&](const LoopLocked& held, Value& value) {
            ProcessSnapshot now;
            if (const OSStatus status = now.take(held, connection); status != noErr)
                return status;
            return pick(now, value) ? OSStatus(noErr) : OSStatus(PA_ERR_NOENTITY);
        });
    }

    // The sink of a sink object; found stays false when the server has none at that index.
    OSStatus querySink(const LoopLocked& held, AudioObjectID object, SinkInfo& sink) {
        pa_operation* operation =
            connection.ready()
                ? pa_context_get_sink_info_by_index(connection.context(), object - kSinkBase, SinkInfo::onInfo, &sink)
                : nullptr;
        return connection.await(held, operation) ? OSStatus(noErr) : connection.error();
    }

    // A list as the server has it now.
    OSStatus queryList(Reading reading, AudioObjectID object, std::vector<AudioObjectID>& list) {
        if (!connection.loop())
            return PA_ERR_BADSTATE;
        LoopLock lock(connection.loop());
        if (reading == Reading::outputStreams) {
            SinkInfo sink;
            const OSStatus status = querySink(lock, object, sink);
            if (status == noErr && !sink.found)
                return PA_ERR_NOENTITY;
            if (status == noErr)
                list.assign(1, kStreamBase + sink.index);
            return status;
        }
        ProcessSnapshot now;
        if (const OSStatus status = now.take(lock, connection); status != noErr)
            return status;
        if (reading == Reading::processList) {
            list = now.processes();
            return noErr;
        }
        if (!now.has(object))
            return PA_ERR_NOENTITY;
        list = now.outputsOf(object);
        return noErr;
    }

    // As many whole entries as the buffer holds: a list that grew since its size was asked is cut
    // short, as Core Audio cuts it.
    OSStatus readList(Reading reading, AudioObjectID object, UInt32* ioDataSize, void* outData) {
        std::vector<AudioObjectID> list;
        if (const OSStatus status = queryList(reading, object, list); status != noErr)
            return status;
        const std::size_t count = std::min<std::size_t>(list.size(), *ioDataSize / sizeof(AudioObjectID));
        if (count > 0)
            std::memcpy(outData, list.data(), count * sizeof(AudioObjectID));
        *ioDataSize = UInt32(count * sizeof(AudioObjectID));
        return noErr;
    }

    // Connects on first use; a connection that has died is replaced only when nothing is built on it.
    OSStatus connect() {
        if (connection.loop()) {
            LoopLock lock(connection.loop());
            if (connection.ready())
                return noErr;
            if (tap.exists() || !listeners.empty())
                return connection.error();
        }
        disconnect();
        return connection.open();
    }

    void disconnect() {
        if (connection.loop()) {
            LoopLock lock(connection.loop());
            defaultOutput.forget(lock);
            tap.destroy(lock);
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

    // The server is gone, or hung: it takes the output and the tap with it, as a restarted
    // service does.
    void loseServer(const LoopLocked& held) {
        fire(held, kServerLost);
        tap.lose(held);
    }

    void connectionLost(const LoopLocked& held) override { loseServer(held); }

    // Reported, not judged: the listener reads the value again and decides.
    void serverEvent(const LoopLocked& held, pa_subscription_event_type_t event, std::uint32_t index) override {
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
            fire(held, kServerChanged);
        else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && kind == PA_SUBSCRIPTION_EVENT_NEW)
            defaultOutput.clientArrived(held, index);
        else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
            defaultOutput.clientChanged(held, index);
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            tap.inputEvent(held, pa_subscription_event_type_t(kind), index);
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK)
            sinkEvent(held, pa_subscription_event_type_t(kind), index);
    }

    void sinkEvent(const LoopLocked& held, pa_subscription_event_type_t kind, std::uint32_t index) {
        if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            tap.sinkEvent(held);
            fire(held, kOutputChanged, index);
        } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            fire(held, kOutputGone, index);
        }
        if (tap.exists() && index == tap.sink().index) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                tap.lose(held);
            else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE)
                fire(held, kSinkChanged);
        }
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
