// What the connection knows of the server: its sinks, the default sink's name, its clients as
// process objects, and the inputs playing on its sinks; and the answer to every read of the
// imitated objects (EmulatedObjects.h) from that, with no sound server in it. StateFeed keeps it
// up to date on the loop thread from what the server pushes to the subscribed connection, so a
// read never waits on the server: while capture runs the main queue reads here, under the loop
// lock, for as long as a copy takes.
#pragma once

#include "EmulatedObjects.h"
#include "PulseInternal.h"

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quillcast::pulse {

// The tap as a read of its properties needs it.
struct TapFacts {
    bool usable = false;             // made and not lost, on a good connection
    const SinkInfo* sink = nullptr;  // the sink it was made on, as it was then
    bool running = false;            // usable, and recording for a started IO block
};

// What a read answers: a value of sizeOf(reading) bytes, a list of objects, or a name (the text
// handle's string).
struct Answer {
    alignas(AudioStreamBasicDescription) unsigned char value[sizeof(AudioStreamBasicDescription)] = {};
    UInt32 size = 0;
    std::vector<AudioObjectID> list;
    std::string text;

    template <typename Value>
    void set(const Value& from) {
        static_assert(sizeof from <= sizeof value);
        std::memcpy(value, &from, sizeof from);
        size = sizeof from;
    }

    // Into a caller's buffer of at least sizeOf(reading) bytes. A list gets as many whole entries
    // as the buffer holds: one that grew since its size was asked is cut short, as Core Audio cuts
    // it. A name becomes a text handle, a std::string the caller releases.
    void copyTo(Reading reading, UInt32* ioDataSize, void* outData) const;
};

class ServerState {
public:
    // A sink new or changed, as the server describes it; a sink removed.
    void sinkSeen(const SinkInfo& sink) { sinks[sink.index] = sink; }
    void sinkGone(std::uint32_t index) { sinks.erase(index); }
    // The server's default sink, by name.
    void defaultNamed(std::string name) { defaultName = std::move(name); }
    // A client new or changed: `pid` is its application.process.id as the server has it (null for
    // none). A client removed.
    void clientSeen(std::uint32_t index, const char* pid);
    void clientGone(std::uint32_t index) { clients.erase(index); }
    // A sink input new or changed (`client` PA_INVALID_INDEX for a module's); one removed.
    void inputSeen(std::uint32_t index, std::uint32_t client, std::uint32_t sink, bool corked) {
        inputs[index] = {client, sink, corked};
    }
    void inputGone(std::uint32_t index) { inputs.erase(index); }
    void clear();

    const SinkInfo* sink(std::uint32_t index) const;
    const SinkInfo* sinkNamed(const std::string& name) const;
    const SinkInfo* defaultSink() const { return sinkNamed(defaultName); }

    // The answer to a read of `reading` on `object`, as the table describes each (EmulatedObjects.h):
    // noErr, PA_ERR_NOENTITY for what has gone (a sink, a process none of whose clients is left,
    // the tap's sink), PA_ERR_INVALID for a missing or wrong qualifier.
    OSStatus answer(Reading reading, AudioObjectID object, UInt32 qualifierSize, const void* qualifier,
                    const TapFacts& tap, Answer& out) const;

    // The process object a client's application.process.id names; unknown for none or no pid.
    static AudioObjectID processOf(const char* pid);

private:
    struct Input {
        std::uint32_t client;
        std::uint32_t sink;
        bool corked;
    };

    // Every process with a client, ascending.
    std::vector<AudioObjectID> processes() const;
    bool has(AudioObjectID process) const;
    // The sinks (as objects, ascending) on which the process's clients have uncorked inputs.
    std::vector<AudioObjectID> outputsOf(AudioObjectID process) const;
    OSStatus tapFormat(const TapFacts& tap, AudioStreamBasicDescription& format) const;

    std::map<std::uint32_t, SinkInfo> sinks;
    std::string defaultName;
    std::map<std::uint32_t, AudioObjectID> clients;  // those that name a pid
    std::map<std::uint32_t, Input> inputs;
};

}  // namespace quillcast::pulse
