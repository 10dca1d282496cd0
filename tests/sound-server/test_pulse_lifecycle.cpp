// Capture over the sound server, started and stopped again and again: the connection, its loop
// thread and its descriptors come and go with each run. Then the output device's and the process
// objects' reads and notices, against what the server is made to do. Needs a server:
// tests/support/soundserver.py runs it against a private one with one null sink, "main", at 48 kHz.
#include "StdoutPipe.h"
#include "SystemAudioTap.h"
#include "hardware/pulse/EmulatedObjects.h"

#include <Block.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillcast;
using namespace std::chrono_literals;

extern char** environ;

namespace {

int entries(const char* folder) {
    DIR* directory = opendir(folder);
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(directory);
    return count;
}

// Threads whose name marks them as the sound server client's loop, by id. A thread takes the
// name of the thread that starts it, so the queues' worker threads that the loop thread happens
// to start carry that name too; they start after it, and so have higher ids.
std::set<long> loopThreads() {
    std::set<long> ids;
    DIR* directory = opendir("/proc/self/task");
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "threaded-ml")
            ids.insert(std::stol(entry->d_name));
    }
    closedir(directory);
    return ids;
}

class PulseLifecycleTest : public testing::Test {
protected:
    void SetUp() override { reportQueue = dispatch_queue_create("test.reports", DISPATCH_QUEUE_SERIAL); }

    void TearDown() override { dispatch_release(reportQueue); }

    std::size_t drain() { return output.discard(); }

    // One run: start, wait until frames flow, stop.
    void captureOnce() {
        drain();
        const std::set<long> before = loopThreads();
        SystemAudioTap tap(systemAudioHardware(), reportQueue);
        SystemAudioTap* const running = &tap;
        std::atomic<bool>* reported = &failureReported;
        // Start and stop on the queue that stands in for the main queue, as the product calls them:
        // the capture's listeners and its delivery watch share its state there.
        std::optional<CaptureFailure> failed;
        std::optional<CaptureFailure>* const failedField = &failed;
        dispatch_sync(reportQueue, ^{
            try {
                running->start([reported](const char*) { reported->store(true); });
            } catch (const CaptureFailure& failure) {
                *failedField = failure;
            }
        });
        if (failed) {
            // Standard output is the writer's pipe here: say it where it can be read.
            std::cerr << "start failed: " << failed->code << " " << failed->status << "\n";
            FAIL() << failed->code << " " << failed->status;
        }
        std::set<long> started;
        std::ranges::set_difference(loopThreads(), before, std::inserter(started, started.end()));
        ASSERT_FALSE(started.empty()) << "no loop thread";
        const long loopThread = *started.begin();
        // An idle null sink can take seconds to hand a new recorder its first block.
        std::size_t received = 0;
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             received < 16 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            received += drain();
        }
        EXPECT_GE(received, 16u) << "no frame arrived";
        // The aggregate device runs while its IO block is called.
        const AudioObjectPropertyAddress runningAddress{
            kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        UInt32 deviceRunning = 0;
        UInt32 size = sizeof deviceRunning;
        EXPECT_EQ(systemAudioHardware().getPropertyData(pulse::kAggregateObject, &runningAddress, 0, nullptr, &size,
                                                        &deviceRunning),
                  noErr);
        EXPECT_EQ(deviceRunning, 1u);
        dispatch_sync(reportQueue, ^{ running->stop(); });
        // A joined thread's entry can linger in /proc for a moment while the kernel reaps it.
        bool gone = false;
        for (auto deadline = std::chrono::steady_clock::now() + 2s;
             !(gone = !loopThreads().contains(loopThread)) && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone) << "the loop thread outlived the run";
    }

    // The writer takes descriptor 1 for its frames: hand it a pipe, keep the log clean.
    quillcast::test::StdoutToPipe output;
    dispatch_queue_t reportQueue = nullptr;
    std::atomic<bool> failureReported{false};
};

TEST_F(PulseLifecycleTest, RunsLeaveNoDescriptorsOrThreadsBehind) {
    // The first run brings up what lives for the whole process (the queues' worker threads).
    captureOnce();
    const int descriptors = entries("/proc/self/fd");
    const int threads = entries("/proc/self/task");

    for (int run = 0; run < 8 && !HasFatalFailure(); ++run) {
        SCOPED_TRACE(run);
        captureOnce();
        EXPECT_EQ(entries("/proc/self/fd"), descriptors);
    }
    // Idle dispatch workers retire on their own schedule; give them time.
    int now = entries("/proc/self/task");
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         now > threads && std::chrono::steady_clock::now() < deadline; now = entries("/proc/self/task"))
        std::this_thread::sleep_for(100ms);
    EXPECT_LE(now, threads);
    EXPECT_FALSE(failureReported.load());
}

}  // namespace

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kInput = fourCharCode("inpt");

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

template <typename Value>
OSStatus read(AudioObjectID object, AudioObjectPropertySelector selector, Value& value, const pid_t* pid = nullptr) {
    const AudioObjectPropertyAddress address = at(selector);
    UInt32 size = sizeof value;
    return systemAudioHardware().getPropertyData(object, &address, pid ? sizeof *pid : 0, pid, &size, &value);
}

// The size first, then the list, as the capture core reads one.
OSStatus readList(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                  std::vector<AudioObjectID>& list) {
    const AudioObjectPropertyAddress address = at(selector, scope);
    UInt32 size = 0;
    OSStatus status = systemAudioHardware().getPropertyDataSize(object, &address, 0, nullptr, &size);
    if (status != noErr)
        return status;
    list.assign(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    status = systemAudioHardware().getPropertyData(object, &address, 0, nullptr, &size, list.data());
    list.resize(size / sizeof(AudioObjectID));
    return status;
}

AudioObjectID processOf(pid_t pid) {
    AudioObjectID process = 1234;
    EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, process, &pid), noErr);
    return process;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

// True once `holds` does, within 10 s.
bool eventually(const std::function<bool()>& holds) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        if (holds())
            return true;
    return holds();
}

// tests/support/corked_streams beside this test: one stream on a sink, corked until told.
class Player {
public:
    explicit Player(const char* sink) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string program = self.substr(0, self.rfind('/')) + "/corked_streams";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("1"), const_cast<char*>(sink), nullptr};
        if (posix_spawn(&id, program.c_str(), &actions, nullptr, argv, environ) != 0)
            id = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        commands = fdopen(in[1], "w");
        answers = fdopen(out[0], "r");
    }
    ~Player() {
        end();
        if (answers)
            std::fclose(answers);
    }

    pid_t pid() const { return id; }

    // Sends the command (none: only waits) and answers the line that comes back.
    std::string say(const char* command) {
        if (command) {
            std::fprintf(commands, "%s\n", command);
            std::fflush(commands);
        }
        char line[64] = {};
        if (!std::fgets(line, sizeof line, answers))
            return "";
        return std::string(line, std::strcspn(line, "\n"));
    }

    // Closing its input ends it.
    void end() {
        if (commands)
            std::fclose(commands);
        commands = nullptr;
        if (id > 0)
            waitpid(id, nullptr, 0);
        id = 0;
    }

private:
    pid_t id = 0;
    FILE* commands = nullptr;
    FILE* answers = nullptr;
};

// A null sink of its own, made and removed through pactl.
struct ExtraSink {
    std::string module;
    AudioObjectID object = kAudioObjectUnknown;

    explicit ExtraSink(const char* name, int rate) {
        module = run("pactl load-module module-null-sink sink_name=" + std::string(name) +
                     " rate=" + std::to_string(rate) + " channels=2");
        module.erase(module.find_last_not_of(" \n") + 1);
        std::istringstream sinks(run("pactl list short sinks"));
        for (std::string line; std::getline(sinks, line);) {
            std::istringstream fields(line);
            std::uint32_t index;
            std::string sinkName;
            if (fields >> index >> sinkName && sinkName == name)
                object = pulse::kSinkBase + index;
        }
    }
    void remove() const { run("pactl unload-module " + module); }
};

TEST_F(PulseLifecycleTest, OutputDeviceAndProcessesReadAsTheServerHasThem) {
    AudioObjectID output = kAudioObjectUnknown;
    ASSERT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output), noErr);

    Float64 rate = 0;
    UInt32 alive = 0, running = 1;
    std::vector<AudioObjectID> streams;
    EXPECT_EQ(read(output, kAudioDevicePropertyNominalSampleRate, rate), noErr);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(read(output, kAudioDevicePropertyDeviceIsAlive, alive), noErr);
    EXPECT_EQ(alive, 1u);
    EXPECT_EQ(read(output, kAudioDevicePropertyDeviceIsRunningSomewhere, running), noErr);
    EXPECT_EQ(running, 0u) << "nothing plays yet";
    ASSERT_EQ(readList(output, kAudioDevicePropertyStreams, kOutput, streams), noErr);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_NE(streams[0], output);
    EXPECT_NE(streams[0], kAudioObjectUnknown);

    // This process is a client; its parent (the server's runner) is none.
    const AudioObjectID self = processOf(getpid());
    EXPECT_NE(self, kAudioObjectUnknown);
    EXPECT_EQ(processOf(getppid()), kAudioObjectUnknown);

    // Wrong sizes, qualifiers and scopes.
    struct Misuse {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        UInt32 size;
        UInt32 qualifierSize;
        OSStatus status;
    } const misuses[] = {
        {"rate into too small a buffer", output, at(kAudioDevicePropertyNominalSampleRate), sizeof(UInt32), 0,
         PA_ERR_INVALID},
        {"pid without its qualifier", kAudioObjectSystemObject, at(kAudioHardwarePropertyTranslatePIDToProcessObject),
         sizeof(AudioObjectID), 0, PA_ERR_INVALID},
        {"a pid of the wrong width", kAudioObjectSystemObject, at(kAudioHardwarePropertyTranslatePIDToProcessObject),
         sizeof(AudioObjectID), 2, PA_ERR_INVALID},
        {"a sink's input streams", output, at(kAudioDevicePropertyStreams, kInput), sizeof(AudioObjectID), 0,
         PA_ERR_NOTSUPPORTED},
        {"a process's input devices", self, at(kAudioProcessPropertyDevices, kInput), sizeof(AudioObjectID), 0,
         PA_ERR_NOTSUPPORTED},
        {"a process property of a sink", output, at(kAudioProcessPropertyIsRunningOutput), sizeof(UInt32), 0,
         PA_ERR_NOTSUPPORTED},
    };
    for (const Misuse& misuse : misuses) {
        SCOPED_TRACE(misuse.what);
        const pid_t pid = getpid();
        UInt32 size = misuse.size;
        double buffer[8] = {};
        EXPECT_EQ(systemAudioHardware().getPropertyData(misuse.object, &misuse.address, misuse.qualifierSize,
                                                        misuse.qualifierSize ? &pid : nullptr, &size, buffer),
                  misuse.status);
    }

    // An application, as its stream is paused, plays and is paused again.
    Player player("main");
    ASSERT_GT(player.pid(), 0);
    struct Step {
        const char* command;
        const char* answer;
        UInt32 running;  // its 'piro', and the sink's 'gone'
    } const steps[] = {
        {nullptr, "ready", 0},
        {"uncork", "uncorked", 1},
        {"cork", "corked", 0},
    };
    AudioObjectID process = kAudioObjectUnknown;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.answer);
        ASSERT_EQ(player.say(step.command), step.answer);
        // The reads answer what the server has told the connection, a moment after it happened.
        EXPECT_TRUE(eventually([&] { return (process = processOf(player.pid())) != kAudioObjectUnknown; }));
        ASSERT_NE(process, kAudioObjectUnknown);
        EXPECT_NE(process, self);
        std::vector<AudioObjectID> processes, devices, expected;
        if (step.running)
            expected.push_back(output);
        UInt32 sinkRunning = 2;
        // The server's view of the sink's state may trail the stream's by a moment.
        EXPECT_TRUE(eventually([&] {
            return read(output, kAudioDevicePropertyDeviceIsRunningSomewhere, sinkRunning) == noErr &&
                   sinkRunning == step.running;
        })) << "the sink's running state: "
            << sinkRunning;
        EXPECT_EQ(readList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, kGlobal, processes),
                  noErr);
        EXPECT_TRUE(std::ranges::binary_search(processes, process));
        EXPECT_TRUE(std::ranges::binary_search(processes, self));
        running = 2;
        EXPECT_TRUE(eventually([&] {
            return read(process, kAudioProcessPropertyIsRunningOutput, running) == noErr && running == step.running;
        })) << "its running output: "
            << running;
        EXPECT_TRUE(eventually([&] {
            return readList(process, kAudioProcessPropertyDevices, kOutput, devices) == noErr && devices == expected;
        }));
        // This process records at most; it never plays.
        EXPECT_EQ(read(self, kAudioProcessPropertyIsRunningOutput, running), noErr);
        EXPECT_EQ(running, 0u);
    }

    // Once it has gone, so has its object.
    const pid_t gone = player.pid();
    player.end();
    EXPECT_TRUE(eventually([&] { return processOf(gone) == kAudioObjectUnknown; }));
    EXPECT_TRUE(eventually([&] {
        UInt32 value = 0;
        return read(process, kAudioProcessPropertyIsRunningOutput, value) == PA_ERR_NOENTITY;
    }));
}

// Last in this file: once its listeners are removed, the connection goes with them.
TEST_F(PulseLifecycleTest, AWatchedSinkPostsItsChangesAndItsRemoval) {
    AudioObjectID output = kAudioObjectUnknown;
    ASSERT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output), noErr);
    const ExtraSink sink("extra", 44100);
    ASSERT_NE(sink.object, kAudioObjectUnknown);
    ASSERT_NE(sink.object, output);
    Float64 rate = 0;
    EXPECT_TRUE(eventually([&] { return read(sink.object, kAudioDevicePropertyNominalSampleRate, rate) == noErr; }));
    EXPECT_EQ(rate, 44100.0) << "its own rate, not the default's";

    // What a listener may watch: a sink's rate, its output streams and whether it is alive.
    struct Watch {
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerBlock block;
        std::atomic<int> notices{0};
    };
    // The streams' notice is posted in output scope: heard there and on the wildcard scope.
    Watch watches[] = {
        {at(kAudioDevicePropertyNominalSampleRate), nullptr},
        {at(kAudioDevicePropertyStreams, kOutput), nullptr},
        {at(kAudioDevicePropertyDeviceIsAlive), nullptr},
        {at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeWildcard), nullptr},
    };
    for (Watch& watch : watches) {
        std::atomic<int>* notices = &watch.notices;
        const AudioObjectPropertySelector selector = watch.address.mSelector;
        // On the heap, as a registration keeps it: removal matches that very block.
        watch.block = Block_copy(^(UInt32 count, const AudioObjectPropertyAddress* addresses) {
            for (UInt32 i = 0; i < count; ++i)
                if (addresses[i].mSelector == selector)
                    ++*notices;
        });
        ASSERT_EQ(
            systemAudioHardware().addPropertyListenerBlock(sink.object, &watch.address, reportQueue, watch.block),
            noErr);
    }
    // Polled, never announced: no listener for them.
    const struct {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    } unwatchable[] = {
        {sink.object, at(kAudioDevicePropertyDeviceIsRunningSomewhere)},
        {kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList)},
        {processOf(getpid()), at(kAudioProcessPropertyIsRunningOutput)},
    };
    for (const auto& property : unwatchable)
        EXPECT_EQ(systemAudioHardware().addPropertyListenerBlock(property.object, &property.address, reportQueue,
                                                                 watches[0].block),
                  PA_ERR_NOTSUPPORTED);

    // A change of the sink (its volume: nothing the reads show) posts the rate's and the streams'.
    run("pactl set-sink-volume extra 50%");
    EXPECT_TRUE(
        eventually([&] { return watches[0].notices > 0 && watches[1].notices > 0 && watches[3].notices > 0; }));

    sink.remove();
    EXPECT_TRUE(eventually([&] { return watches[2].notices > 0; })) << "no notice of its removal";
    UInt32 alive = 1;
    const OSStatus status = read(sink.object, kAudioDevicePropertyDeviceIsAlive, alive);
    EXPECT_TRUE(status != noErr || alive == 0) << status;
    std::vector<AudioObjectID> streams;
    EXPECT_EQ(read(sink.object, kAudioDevicePropertyNominalSampleRate, rate), PA_ERR_NOENTITY);
    EXPECT_EQ(readList(sink.object, kAudioDevicePropertyStreams, kOutput, streams), PA_ERR_NOENTITY);

    for (Watch& watch : watches) {
        EXPECT_EQ(
            systemAudioHardware().removePropertyListenerBlock(sink.object, &watch.address, reportQueue, watch.block),
            noErr);
        EXPECT_EQ(
            systemAudioHardware().removePropertyListenerBlock(sink.object, &watch.address, reportQueue, watch.block),
            PA_ERR_NOENTITY);
    }
    // Notices already posted run before the counters go.
    dispatch_sync(reportQueue, ^{});
    for (Watch& watch : watches)
        Block_release(watch.block);
    // Nothing is built on the connection any more: it has gone, with its thread.
    EXPECT_TRUE(eventually([] { return loopThreads().empty(); }));
}

}  // namespace
