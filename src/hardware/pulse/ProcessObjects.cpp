/*
 * Asks the server for two lists, its clients and its sink inputs, and answers questions about
 * processes by joining them on the client index. A snapshot has to be taken before it is
 * questioned: the queries read only the stored vectors and never go back to the server. The list
 * callbacks fill those vectors while take waits, one entry per call.
 */
#include "ProcessObjects.h"

#include "EmulatedObjects.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillcast::pulse {
namespace {

// The client's application.process.id as its object; unknown when it names none, or no pid.
AudioObjectID processObject(const pa_proplist* properties) {
    const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text)
        return kAudioObjectUnknown;
    AudioObjectID pid = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, pid);
    // The whole text has to be a number: "12x" stops before the end and is refused, as are 0, a
    // value that overflows and one above kMaxPID, which keeps the sum within the process objects'
    // range.
    return error == std::errc() && at == end && pid > 0 && pid <= kMaxPID ? kProcessBase + pid : kAudioObjectUnknown;
}

void sortUnique(std::vector<AudioObjectID>& objects) {
    std::ranges::sort(objects);
    // unique drops only neighbouring equals, hence the sort first.
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
}

}  // namespace

OSStatus ProcessSnapshot::take(const LoopLocked& held, Connection& connection) {
    // Cleared first, so that a second take does not append to the entries of the one before.
    clients.clear();
    playing.clear();
    if (!connection.ready())
        return connection.error();
    if (!connection.await(held, pa_context_get_client_info_list(connection.context(), onClient, this)) ||
        !connection.await(held, pa_context_get_sink_input_info_list(connection.context(), onInput, this)))
        return connection.error();
    return noErr;
}

std::vector<AudioObjectID> ProcessSnapshot::processes() const {
    std::vector<AudioObjectID> objects;
    for (const Client& client : clients)
        objects.push_back(client.process);
    sortUnique(objects);
    return objects;
}

AudioObjectID ProcessSnapshot::processOf(long pid) const {
    // Checked before the cast, which could otherwise narrow a large long to some other process's
    // pid.
    if (pid <= 0 || pid > long(kMaxPID))
        return kAudioObjectUnknown;
    return has(kProcessBase + AudioObjectID(pid)) ? kProcessBase + AudioObjectID(pid) : kAudioObjectUnknown;
}

bool ProcessSnapshot::has(AudioObjectID process) const {
    return std::ranges::any_of(clients, [process](const Client& client) { return client.process == process; });
}

std::vector<AudioObjectID> ProcessSnapshot::outputsOf(AudioObjectID process) const {
    std::vector<AudioObjectID> sinks;
    // Two inputs of one process on sink 3 push kSinkBase + 3 twice; sortUnique leaves one.
    for (const Input& input : playing)
        if (std::ranges::any_of(clients, [&](const Client& client) {
                return client.index == input.client && client.process == process;
            }))
            sinks.push_back(kSinkBase + input.sink);
    sortUnique(sinks);
    return sinks;
}

void ProcessSnapshot::onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    if (eol != 0 || !info)
        return;
    // A client without a usable pid is not kept, so its inputs match no process in outputsOf.
    if (const AudioObjectID process = processObject(info->proplist); process != kAudioObjectUnknown)
        static_cast<ProcessSnapshot*>(userdata)->clients.push_back({info->index, process});
}

// An input of a module (no client) belongs to no process.
void ProcessSnapshot::onInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    if (eol != 0 || !info || info->corked || info->client == PA_INVALID_INDEX)
        return;
    static_cast<ProcessSnapshot*>(userdata)->playing.push_back({info->client, info->sink});
}

}  // namespace quillcast::pulse
