// Capture over the sound server, started and stopped again and again: the connection, its loop
// thread and its descriptors come and go with each run. Needs a server: tests/support/soundserver.py
// runs it against a private one.
#include "StdoutPipe.h"
#include "SystemAudioTap.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

using namespace quillcast;
using namespace std::chrono_literals;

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
        std::atomic<bool>* reported = &failureReported;
        try {
            tap.start([reported](const char*) { reported->store(true); });
        } catch (const CaptureFailure& failure) {
            // Standard output is the writer's pipe here: say it where it can be read.
            std::cerr << "start failed: " << failure.code << " " << failure.status << "\n";
            FAIL() << failure.code << " " << failure.status;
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
        tap.stop();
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
