// What the connection keeps of the server, and the reads answered from it with no server: the
// process objects from the clients and the inputs, a sink's values until it goes, the default,
// and the tap's format as its sink is now.
#include "hardware/pulse/ServerState.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quillcast;
using namespace quillcast::pulse;

namespace {

// Builds a sink as the server might report it, marked found, with float samples and consecutive
// channel positions starting at front left. A six-channel sink therefore begins with the same two
// positions as a stereo one, which the tap format cases below rely on. The loop does not check
// `channels`, so keep it within PA_CHANNELS_MAX, the size of the map.
SinkInfo sinkAt(std::uint32_t index, const char* name, std::uint32_t rate, std::uint8_t channels = 2,
                pa_sink_state_t state = PA_SINK_IDLE) {
    SinkInfo sink;
    sink.found = true;
    sink.index = index;
    sink.name = name;
    sink.spec = {PA_SAMPLE_FLOAT32LE, rate, channels};
    sink.map.channels = channels;
    for (std::uint8_t channel = 0; channel < channels; ++channel)
        sink.map.map[channel] = pa_channel_position_t(PA_CHANNEL_POSITION_FRONT_LEFT + channel);
    sink.state = state;
    return sink;
}

class ServerStateTest : public testing::Test {
protected:
    // The status of a read, its answer in `answer`.
    OSStatus read(Reading reading, AudioObjectID object, const pid_t* pid = nullptr) {
        // Cleared first, so that a read which fails or fills only one part cannot pass on what an
        // earlier read left.
        answer = {};
        // A pid travels as the qualifier, its size and pointer together; without one, both are
        // empty.
        return state.answer(reading, object, pid ? sizeof *pid : 0, pid, tap, answer);
    }
    // Reads the last answer as `Value`. A wrong size is recorded as a failure but does not stop
    // the copy, so the type must be the one the reading yields, such as UInt32 for the running
    // flags and Float64 for rates.
    template <typename Value>
    Value value() {
        Value value{};
        EXPECT_EQ(answer.size, sizeof value);
        std::memcpy(&value, answer.value, sizeof value);
        return value;
    }
    // A pid without a process is no error here: the read still returns noErr, and the answer is
    // kAudioObjectUnknown.
    AudioObjectID processOf(pid_t pid) {
        EXPECT_EQ(read(Reading::processOfPID, kAudioObjectSystemObject, &pid), noErr);
        return value<AudioObjectID>();
    }

    ServerState state;
    TapFacts tap;
    Answer answer;
};

TEST_F(ServerStateTest, ClientsAreProcessesByThePIDTheyName) {
    const struct {
        const char* pid;
        bool process;
    } clients[] = {{"100", true}, {"100", true}, {"42", true},  {nullptr, false},      {"", false},
                   {"7x", false}, {"0", false},  {"-3", false}, {"99999999999", false}};
    std::uint32_t index = 0;
    // The row number serves as the client index, so clients 0 and 1 share pid 100 and client 2 has
    // pid 42.
    for (const auto& client : clients)
        state.clientSeen(index++, client.pid);
    ASSERT_EQ(read(Reading::processList, kAudioObjectSystemObject), noErr);
    // Two objects from nine clients: the repeated 100 counts once, the unusable pids add nothing,
    // and 42 comes before 100 although it was seen later.
    EXPECT_EQ(answer.list, (std::vector<AudioObjectID>{kProcessBase + 42, kProcessBase + 100}));
    EXPECT_EQ(processOf(100), kProcessBase + 100);
    // Shows that "7x" was refused whole, not read as 7.
    EXPECT_EQ(processOf(7), kAudioObjectUnknown);
    EXPECT_EQ(processOf(-1), kAudioObjectUnknown);

    // One of two clients of a process goes: it stays; both, and it has gone. A client whose pid
    // changes to none is no process any more.
    state.clientGone(0);
    EXPECT_EQ(processOf(100), kProcessBase + 100);
    state.clientGone(1);
    EXPECT_EQ(processOf(100), kAudioObjectUnknown);
    EXPECT_EQ(read(Reading::runningOutput, kProcessBase + 100), PA_ERR_NOENTITY);
    // Seeing a known index again replaces what was kept for that client, here taking away the only
    // client of pid 42.
    state.clientSeen(2, nullptr);
    EXPECT_EQ(processOf(42), kAudioObjectUnknown);

    const pid_t pid = 42;
    // Called directly because `read` cannot pair a pid with a wrong size, or a size with no pid.
    EXPECT_EQ(state.answer(Reading::processOfPID, kAudioObjectSystemObject, 2, &pid, tap, answer), PA_ERR_INVALID);
    EXPECT_EQ(state.answer(Reading::processOfPID, kAudioObjectSystemObject, sizeof pid, nullptr, tap, answer),
              PA_ERR_INVALID);
}

TEST_F(ServerStateTest, AProcessRunsOutputOnTheSinksOfItsUncorkedInputs) {
    state.clientSeen(1, "100");
    state.clientSeen(2, "100");
    state.clientSeen(3, "200");
    // The arguments are the input's index, its client, its sink and whether it is corked. Process
    // 100 owns inputs 10 to 12 through two clients, and process 200 owns only input 14.
    state.inputSeen(10, 1, 5, false);
    state.inputSeen(11, 2, 3, false);
    state.inputSeen(12, 2, 7, true);                  // paused
    state.inputSeen(13, PA_INVALID_INDEX, 9, false);  // a module's
    state.inputSeen(14, 3, 5, true);

    const AudioObjectID first = kProcessBase + 100, second = kProcessBase + 200;
    ASSERT_EQ(read(Reading::outputDevices, first), noErr);
    // Sinks 3 and 5 come from the two uncorked inputs, in order of sink rather than of input; sink
    // 7 is left out because its input is corked.
    EXPECT_EQ(answer.list, (std::vector<AudioObjectID>{kSinkBase + 3, kSinkBase + 5}));
    ASSERT_EQ(read(Reading::runningOutput, first), noErr);
    EXPECT_EQ(value<UInt32>(), 1u);
    ASSERT_EQ(read(Reading::runningOutput, second), noErr);
    EXPECT_EQ(value<UInt32>(), 0u);

    // Uncorked, it plays; moved, it plays elsewhere; gone, it plays nowhere.
    state.inputSeen(14, 3, 5, false);
    ASSERT_EQ(read(Reading::runningOutput, second), noErr);
    EXPECT_EQ(value<UInt32>(), 1u);
    state.inputSeen(14, 3, 8, false);
    ASSERT_EQ(read(Reading::outputDevices, second), noErr);
    EXPECT_EQ(answer.list, std::vector<AudioObjectID>{kSinkBase + 8});
    state.inputGone(14);
    ASSERT_EQ(read(Reading::outputDevices, second), noErr);
    EXPECT_TRUE(answer.list.empty());
}

TEST_F(ServerStateTest, ASinkReadsAsLastToldUntilItGoes) {
    state.sinkSeen(sinkAt(4, "main", 48000, 2, PA_SINK_RUNNING));
    state.sinkSeen(sinkAt(6, "other", 44100));
    const AudioObjectID main = kSinkBase + 4, other = kSinkBase + 6;

    ASSERT_EQ(read(Reading::outputRate, other), noErr);
    EXPECT_EQ(value<Float64>(), 44100.0);
    ASSERT_EQ(read(Reading::outputRunning, main), noErr);
    EXPECT_EQ(value<UInt32>(), 1u);
    ASSERT_EQ(read(Reading::outputRunning, other), noErr);
    EXPECT_EQ(value<UInt32>(), 0u);
    ASSERT_EQ(read(Reading::outputStreams, main), noErr);
    // The stream's object carries the same index as its sink, on a different base.
    EXPECT_EQ(answer.list, std::vector<AudioObjectID>{kStreamBase + 4});
    ASSERT_EQ(read(Reading::deviceUID, other), noErr);
    EXPECT_EQ(answer.text, "other");

    // The default by name: none yet, then "main", then one the state has not heard of.
    EXPECT_EQ(read(Reading::defaultOutput, kAudioObjectSystemObject), PA_ERR_NOENTITY);
    // Only a name is given; it leads to an object while a known sink bears it.
    state.defaultNamed("main");
    ASSERT_EQ(read(Reading::defaultOutput, kAudioObjectSystemObject), noErr);
    EXPECT_EQ(value<AudioObjectID>(), main);
    state.defaultNamed("later");
    EXPECT_EQ(read(Reading::defaultOutput, kAudioObjectSystemObject), PA_ERR_NOENTITY);

    state.sinkSeen(sinkAt(6, "other", 96000));
    ASSERT_EQ(read(Reading::outputRate, other), noErr);
    EXPECT_EQ(value<Float64>(), 96000.0);
    state.sinkGone(6);
    // Being alive is the one reading that still succeeds for a sink that has gone, with the value
    // 0; the others below return an error.
    ASSERT_EQ(read(Reading::outputAlive, other), noErr);
    EXPECT_EQ(value<UInt32>(), 0u);
    for (const Reading reading :
         {Reading::outputRate, Reading::outputRunning, Reading::outputStreams, Reading::deviceUID})
        EXPECT_EQ(read(reading, other), PA_ERR_NOENTITY);
    ASSERT_EQ(read(Reading::outputAlive, main), noErr);
    EXPECT_EQ(value<UInt32>(), 1u);
}

TEST_F(ServerStateTest, TheTapsFormatIsItsSinksAsItIsNow) {
    const SinkInfo made = sinkAt(4, "main", 48000, 2);
    state.sinkSeen(made);
    // The tap points at the sink as it was when made, while `state` holds the sink as it is now.
    // `made` stays unchanged, so each case below is compared with the same starting layout.
    tap = {true, &made};
    ASSERT_EQ(read(Reading::tapFormat, kTapObject), noErr);
    const auto format = value<AudioStreamBasicDescription>();
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    // Two channels of 4-byte floats.
    EXPECT_EQ(format.mBytesPerFrame, 8u);
    EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    ASSERT_EQ(read(Reading::alive, kAggregateObject), noErr);
    EXPECT_EQ(value<UInt32>(), 1u);

    struct Case {
        const char* what;
        SinkInfo now;
        OSStatus status;
        Float64 rate;
        UInt32 channels;
    };
    SinkInfo swapped = made;
    // Rate and channel count stay equal, so only the exchanged positions can make this case fail.
    std::swap(swapped.map.map[0], swapped.map.map[1]);
    const Case cases[] = {
        {"another rate", sinkAt(4, "main", 44100, 2), noErr, 44100, 2},
        {"more channels", sinkAt(4, "main", 48000, 6), noErr, 48000, 6},
        {"its channels moved", swapped, PA_ERR_NOENTITY, 0, 0},
    };
    for (const Case& change : cases) {
        SCOPED_TRACE(change.what);
        state.sinkSeen(change.now);
        EXPECT_EQ(read(Reading::tapFormat, kTapObject), change.status);
        // On failure there is no format to compare, so the zeros in that row are never looked at.
        if (change.status == noErr) {
            const auto now = value<AudioStreamBasicDescription>();
            EXPECT_EQ(now.mSampleRate, change.rate);
            EXPECT_EQ(now.mChannelsPerFrame, change.channels);
            ASSERT_EQ(read(Reading::nominalRate, kAggregateObject), noErr);
            EXPECT_EQ(value<Float64>(), change.rate);
        }
    }

    // The sink gone, or the tap lost: nothing to read but that it is not alive.
    state.sinkGone(4);
    EXPECT_EQ(read(Reading::tapFormat, kTapObject), PA_ERR_NOENTITY);
    EXPECT_EQ(read(Reading::nominalRate, kAggregateObject), PA_ERR_NOENTITY);
    // With the sink back as it was, only the lost tap can explain the error that follows.
    state.sinkSeen(made);
    tap.usable = false;
    EXPECT_EQ(read(Reading::tapFormat, kTapObject), PA_ERR_NOENTITY);
    ASSERT_EQ(read(Reading::alive, kAggregateObject), noErr);
    EXPECT_EQ(value<UInt32>(), 0u);
}

TEST_F(ServerStateTest, AListIsCutToTheBuffer) {
    for (std::uint32_t client = 0; client < 3; ++client)
        state.clientSeen(client, std::to_string(10 + client).c_str());
    ASSERT_EQ(read(Reading::processList, kAudioObjectSystemObject), noErr);
    AudioObjectID buffer[3] = {};
    // Nine bytes: room for two whole IDs and one byte over. The copy must round down to 8 and
    // report that through `size`.
    UInt32 size = 2 * sizeof(AudioObjectID) + 1;
    answer.copyTo(Reading::processList, &size, buffer);
    EXPECT_EQ(size, 2 * sizeof(AudioObjectID));
    EXPECT_EQ(buffer[1], kProcessBase + 11);
    // The third slot still holds its initial zero, so nothing was written past the second ID.
    EXPECT_EQ(buffer[2], kAudioObjectUnknown);
}

}  // namespace
