// What the audio service says of other processes and of the output device, read as they are on
// this Mac, for macos/first-run.sh: the answers the delivery watch and the output device's
// listeners rest on, which the header text leaves open. Built by the script with the Xcode
// command-line tools (clang++ ... -framework CoreAudio); not part of the product.
//
//   first-run-probe players PID...   for each process: 'piro', and 'pdv#' read in the global,
//                                    output and input scopes (the call's status, how many devices,
//                                    whether the default output is among them); then 'gone' on
//                                    the default output device
//   first-run-probe listen SECONDS   listeners for the default output device's stream list
//                                    ('stm#') on the wildcard, global, output and input scopes;
//                                    prints each notice as it comes: the listener's scope and the
//                                    scopes of the addresses posted
#include <CoreAudio/AudioHardware.h>
#include <dispatch/dispatch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr AudioObjectPropertyScope wildcardScope = 0x2a2a2a2a;  // '****'

std::string code(UInt32 value) {
    char text[5] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value), 0};
    for (int i = 0; i < 4; ++i)
        if (text[i] < 0x20 || text[i] > 0x7e)
            return std::to_string(static_cast<SInt32>(value));
    return std::string("'") + text + "'";
}

const char* scopeName(AudioObjectPropertyScope scope) {
    switch (scope) {
    case kAudioObjectPropertyScopeGlobal: return "global";
    case kAudioObjectPropertyScopeOutput: return "output";
    case kAudioObjectPropertyScopeInput: return "input";
    case wildcardScope: return "wildcard";
    default: return "other";
    }
}

AudioObjectID defaultOutput() {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice,
                                             kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr)
        return kAudioObjectUnknown;
    return device;
}

std::string readUInt32(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 value = 0, size = sizeof value;
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    return status == noErr ? std::to_string(value) : "status " + code(static_cast<UInt32>(status));
}

std::string devices(AudioObjectID process, AudioObjectPropertyScope scope, AudioObjectID output) {
    const AudioObjectPropertyAddress address{kAudioProcessPropertyDevices, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(process, &address, 0, nullptr, &size);
    std::vector<AudioObjectID> found(size / sizeof(AudioObjectID));
    if (status == noErr && !found.empty())
        status = AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, found.data());
    if (status != noErr)
        return "status " + code(static_cast<UInt32>(status));
    found.resize(size / sizeof(AudioObjectID));
    bool among = false;
    for (const AudioObjectID device : found)
        among |= device == output;
    return std::to_string(found.size()) + (found.size() == 1 ? " device" : " devices") +
           (among ? ", the default output among them" : ", not the default output");
}

int players(int count, char** pids) {
    const AudioObjectID output = defaultOutput();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = static_cast<pid_t>(std::atoi(pids[i]));
        const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        AudioObjectID process = kAudioObjectUnknown;
        UInt32 size = sizeof process;
        const OSStatus status =
            AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof pid, &pid, &size, &process);
        if (status != noErr || process == kAudioObjectUnknown) {
            std::printf("no process object (status %s)\n", code(static_cast<UInt32>(status)).c_str());
            continue;
        }
        std::printf("'piro' %s; 'pdv#' global: %s; output: %s; input: %s\n",
                    readUInt32(process, kAudioProcessPropertyIsRunningOutput).c_str(),
                    devices(process, kAudioObjectPropertyScopeGlobal, output).c_str(),
                    devices(process, kAudioObjectPropertyScopeOutput, output).c_str(),
                    devices(process, kAudioObjectPropertyScopeInput, output).c_str());
    }
    std::printf("'gone' on the default output: %s\n",
                readUInt32(output, kAudioDevicePropertyDeviceIsRunningSomewhere).c_str());
    return 0;
}

int listen(int seconds) {
    const AudioObjectID output = defaultOutput();
    dispatch_queue_t queue = dispatch_queue_create("first-run-probe", nullptr);
    for (const AudioObjectPropertyScope scope :
         {wildcardScope, AudioObjectPropertyScope(kAudioObjectPropertyScopeGlobal),
          AudioObjectPropertyScope(kAudioObjectPropertyScopeOutput),
          AudioObjectPropertyScope(kAudioObjectPropertyScopeInput)}) {
        const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain};
        const OSStatus status = AudioObjectAddPropertyListenerBlock(
            output, &address, queue, ^(UInt32 number, const AudioObjectPropertyAddress* posted) {
                std::string scopes;
                for (UInt32 i = 0; i < number; ++i)
                    scopes +=
                        std::string(i ? ", " : "") + code(posted[i].mSelector) + " in " + scopeName(posted[i].mScope);
                std::printf("'stm#' notice heard by the %s-scope listener: posted %s\n", scopeName(scope),
                            scopes.c_str());
                std::fflush(stdout);
            });
        if (status != noErr)
            std::printf("the %s-scope listener: status %s\n", scopeName(scope),
                        code(static_cast<UInt32>(status)).c_str());
    }
    std::printf("listening for %d s\n", seconds);
    std::fflush(stdout);
    sleep(static_cast<unsigned>(seconds));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "players") == 0)
        return players(argc - 2, argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0)
        return listen(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: first-run-probe players PID... | listen SECONDS\n");
    return 2;
}
