/*
 * Answers each request for the system audio hardware with one FakeBackend, never destroyed.
 */
#include "FakeBackend.h"

namespace quillcast {

AudioHardware& systemAudioHardware() {
    static auto* hardware = new FakeBackend();
    return *hardware;
}

}  // namespace quillcast
