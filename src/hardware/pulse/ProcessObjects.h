// The process objects, read from the server each time they are asked: its clients by the pid they
// name, and the sinks their inputs play on. Asked rarely (a quiet tap's check, at most once a
// second), so a plain query of the lists, not the tap's own view of its sink's inputs.
#pragma once

#include "Connection.h"

#include <vector>

namespace quillcast::pulse {

// What the server says of the processes now: the clients with a pid, and the inputs that play.
class ProcessSnapshot {
public:
    // Both lists, each waited for as a control call is (Connection::await): noErr, or its error.
    OSStatus take(const LoopLocked&, Connection& connection);

    // Every process with a client, as objects, ascending.
    std::vector<AudioObjectID> processes() const;
    // kAudioObjectUnknown when no client names the pid.
    AudioObjectID processOf(long pid) const;
    bool has(AudioObjectID process) const;
    // The sinks (as objects, ascending) on which the process's clients have uncorked inputs.
    std::vector<AudioObjectID> outputsOf(AudioObjectID process) const;

private:
    struct Client {
        std::uint32_t index;
        AudioObjectID process;
    };
    struct Input {
        std::uint32_t client;
        std::uint32_t sink;
    };

    static void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata);
    static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata);

    std::vector<Client> clients;
    std::vector<Input> playing;  // uncorked inputs only
};

}  // namespace quillcast::pulse
