/*
 * Answers property reads from tables of sinks, clients and sink inputs, with no call to the
 * server. A process is found by joining two tables: a sink input names its client's index, and the
 * client table turns that index into a process object. ServerState::answer picks the case for a
 * reading and fills an Answer, which copyTo then lays out in the caller's buffer. Pointers to
 * sinks point into the table itself, so the loop lock has to be held for as long as one is used.
 */
#include "ServerState.h"

#include <algorithm>
#include <charconv>

namespace quillcast::pulse {
namespace {

// Sorting comes first because std::unique drops only neighbouring equals: 7, 3, 7 becomes 3, 7.
void sortUnique(std::vector<AudioObjectID>& objects) {
    std::ranges::sort(objects);
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
}

// The same channels in the same positions.
bool sameMap(const pa_channel_map& a, const pa_channel_map& b) {
    // The counts are compared first, so std::equal reads no positions beyond those both maps use.
    return a.channels == b.channels && std::equal(a.map, a.map + a.channels, b.map);
}

}  // namespace

void Answer::copyTo(Reading reading, UInt32* ioDataSize, void* outData) const {
    if (sizeOf(reading) == 0) {
        // Cut to whole entries: a 10-byte buffer takes two 4-byte ids and reports 8 bytes. The
        // caller has not checked a list's buffer size, since sizeOf is 0 for lists.
        const std::size_t count = std::min<std::size_t>(list.size(), *ioDataSize / sizeof(AudioObjectID));
        if (count > 0)
            std::memcpy(outData, list.data(), count * sizeof(AudioObjectID));
        *ioDataSize = UInt32(count * sizeof(AudioObjectID));
    } else if (reading == Reading::deviceUID) {
        // The string is allocated only here, so an answer that is never copied out owns no handle.
        // The receiver must give it to releaseText.
        const AudioText handle = reinterpret_cast<AudioText>(new std::string(text));
        std::memcpy(outData, &handle, sizeof handle);
        *ioDataSize = sizeof handle;
    } else {
        std::memcpy(outData, value, size);
        *ioDataSize = size;
    }
}

AudioObjectID ServerState::processOf(const char* pid) {
    if (!pid)
        return kAudioObjectUnknown;
    AudioObjectID value = 0;
    const char* end = pid + std::strlen(pid);
    const auto [at, error] = std::from_chars(pid, end, value);
    // The whole text must be a number from 1 to kMaxPID: "1234" gives kProcessBase + 1234, while
    // "12a" stops before the end and "-1" or an overflowing number fails to parse.
    return error == std::errc() && at == end && value > 0 && value <= kMaxPID ? kProcessBase + value
                                                                              : kAudioObjectUnknown;
}

// A client seen again without a usable pid loses its entry, so it no longer counts for its former
// process.
void ServerState::clientSeen(std::uint32_t index, const char* pid) {
    if (const AudioObjectID process = processOf(pid); process != kAudioObjectUnknown)
        clients[index] = process;
    else
        clients.erase(index);
}

void ServerState::clear() {
    sinks.clear();
    defaultName.clear();
    clients.clear();
    inputs.clear();
}

const SinkInfo* ServerState::sink(std::uint32_t index) const {
    const auto found = sinks.find(index);
    return found == sinks.end() ? nullptr : &found->second;
}

const SinkInfo* ServerState::sinkNamed(const std::string& name) const {
    // An empty name matches no sink.
    for (const auto& [index, sink] : sinks)
        if (!name.empty() && sink.name == name)
            return &sink;
    return nullptr;
}

std::vector<AudioObjectID> ServerState::processes() const {
    std::vector<AudioObjectID> objects;
    for (const auto& [index, process] : clients)
        objects.push_back(process);
    // A process with several client connections appears once.
    sortUnique(objects);
    return objects;
}

bool ServerState::has(AudioObjectID process) const {
    return std::ranges::any_of(clients, [process](const auto& client) { return client.second == process; });
}

// An input of a module (no client) belongs to no process.
std::vector<AudioObjectID> ServerState::outputsOf(AudioObjectID process) const {
    std::vector<AudioObjectID> objects;
    for (const auto& [index, input] : inputs) {
        const auto client = clients.find(input.client);
        // Corked (paused) streams do not count as output, and two playing on one sink list that
        // sink once.
        if (!input.corked && client != clients.end() && client->second == process)
            objects.push_back(kSinkBase + input.sink);
    }
    sortUnique(objects);
    return objects;
}

// The tap's sink as it is now: its rate and channels, one interleaved float32 buffer. It fails
// once the sink has moved its channels, since the stream takes them by position.
OSStatus ServerState::tapFormat(const TapFacts& tap, AudioStreamBasicDescription& format) const {
    const SinkInfo* now = tap.usable && tap.sink ? sink(tap.sink->index) : nullptr;
    // Only a reordering at the same channel count fails here; a changed count passes and is
    // reported as the new format.
    if (!now || (now->spec.channels == tap.sink->spec.channels && !sameMap(now->map, tap.sink->map)))
        return PA_ERR_NOENTITY;
    format = {};
    format.mSampleRate = now->spec.rate;
    format.mChannelsPerFrame = now->spec.channels;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // Stereo gives 4 * 2 = 8 bytes, the same for packet and frame as a packet holds one frame.
    format.mBytesPerPacket = format.mBytesPerFrame = sizeof(float) * format.mChannelsPerFrame;
    format.mFramesPerPacket = 1;
    format.mBitsPerChannel = 32;
    return noErr;
}

// Writes to out only when it returns noErr.
OSStatus ServerState::answer(Reading reading, AudioObjectID object, UInt32 qualifierSize, const void* qualifier,
                             const TapFacts& tap, Answer& out) const {
    // Only asked of a sink object where the reading is a sink's.
    const SinkInfo* const output = objectOf(object) == Object::sink ? sink(object - kSinkBase) : nullptr;
    switch (reading) {
    case Reading::none: break;
    case Reading::defaultOutput:
        if (const SinkInfo* current = defaultSink()) {
            out.set(AudioObjectID(kSinkBase + current->index));
            return noErr;
        }
        // On this failure PulseBackend::read drops the connection if nothing is built on it.
        return PA_ERR_NOENTITY;
    case Reading::deviceUID:
        if (!output)
            return PA_ERR_NOENTITY;
        out.text = output->name;
        out.size = sizeof(AudioText);
        return noErr;
    case Reading::tapFormat: {
        AudioStreamBasicDescription format;
        const OSStatus status = tapFormat(tap, format);
        if (status == noErr)
            out.set(format);
        return status;
    }
    case Reading::nominalRate: {
        const SinkInfo* now = tap.usable && tap.sink ? sink(tap.sink->index) : nullptr;
        if (!now)
            return PA_ERR_NOENTITY;
        out.set(Float64(now->spec.rate));
        return noErr;
    }
    // Needs no sink, so it can still answer 0 after the connection has broken.
    case Reading::alive: out.set(UInt32(tap.usable ? 1 : 0)); return noErr;
    case Reading::running: out.set(UInt32(tap.running ? 1 : 0)); return noErr;
    case Reading::outputRate:
        if (!output)
            return PA_ERR_NOENTITY;
        out.set(Float64(output->spec.rate));
        return noErr;
    case Reading::outputStreams:
        if (!output)
            return PA_ERR_NOENTITY;
        out.list.assign(1, kStreamBase + output->index);
        return noErr;
    // A sink that has gone is an answer of 0 here, where the other sink readings fail.
    case Reading::outputAlive: out.set(UInt32(output ? 1 : 0)); return noErr;
    case Reading::outputRunning:
        if (!output)
            return PA_ERR_NOENTITY;
        out.set(UInt32(output->state == PA_SINK_RUNNING ? 1 : 0));
        return noErr;
    case Reading::processList: out.list = processes(); return noErr;
    case Reading::processOfPID: {
        pid_t pid = 0;
        if (qualifierSize != sizeof pid || !qualifier)
            return PA_ERR_INVALID;
        std::memcpy(&pid, qualifier, sizeof pid);
        const AudioObjectID process =
            pid > 0 && AudioObjectID(pid) <= kMaxPID ? kProcessBase + AudioObjectID(pid) : kAudioObjectUnknown;
        // A pid with no client on the server is no error: the answer is kAudioObjectUnknown with
        // noErr.
        out.set(process != kAudioObjectUnknown && has(process) ? process : kAudioObjectUnknown);
        return noErr;
    }
    case Reading::runningOutput:
        if (!has(object))
            return PA_ERR_NOENTITY;
        // A known process with nothing playing reads 0; one without a client has already failed
        // above.
        out.set(UInt32(outputsOf(object).empty() ? 0 : 1));
        return noErr;
    case Reading::outputDevices:
        if (!has(object))
            return PA_ERR_NOENTITY;
        out.list = outputsOf(object);
        return noErr;
    }
    return PA_ERR_NOTSUPPORTED;
}

}  // namespace quillcast::pulse
