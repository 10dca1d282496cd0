// Process control: start-up, the three quiet ways out (SIGTERM, SIGINT, end of standard input),
// the failure report, and the once-only shutdown latch. Everything here runs on the main thread
// (start-up, then the main queue), except the standard-input reader, which only posts to it.
#include "FailureReport.h"
#include "SystemAudioTap.h"

#include <dispatch/dispatch.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace quillcast;

namespace {

// The one capture object. Never destroyed: every way out ends in exit() right after stop(),
// and no exit-time destructor should race the threads still alive then.
SystemAudioTap* tap;
bool terminating;
dispatch_source_t terminate;
dispatch_source_t interrupt;

void stopAndExit() {
    if (terminating)
        return;
    terminating = true;
    tap->stop();
    std::exit(0);
}

void finish(std::optional<std::string> code, std::optional<OSStatus> status) {
    if (terminating)
        return;
    terminating = true;
    if (code) {
        static constexpr char newline = '\n';
        const std::string json = failure::reportJSON(*code, status);
        // Nothing to be done if the parent stopped listening; the exit status still tells.
        (void)!::write(STDERR_FILENO, json.data(), json.size());
        (void)!::write(STDERR_FILENO, &newline, 1);
    }
    tap->stop();
    std::exit(code ? 1 : 0);
}

// Reads and drops whatever the parent writes; end of file, or any read error (the parent is
// gone, descriptor 0 is closed), asks the main queue for a quiet stop, once.
void watchStandardInput() {
    std::thread([] {
        char discard[4096];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, discard, sizeof discard);
            if (got > 0)
                continue;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Descriptor 0 may share its open file with standard output (a terminal), which
                // the writer made non-blocking: wait for input instead of spinning.
                pollfd input{STDIN_FILENO, POLLIN, 0};
                ::poll(&input, 1, -1);
                continue;
            }
            break;
        }
        dispatch_async(dispatch_get_main_queue(), ^{
            stopAndExit();
        });
    }).detach();
}

}  // namespace

int main() {
#if defined(__linux__)
    // Linux signal sources read a signalfd, which only sees a signal that is blocked: an ignored,
    // unblocked one is discarded on arrival. Block both before any thread exists so that every
    // thread inherits the mask.
    sigset_t quietStop;
    sigemptyset(&quietStop);
    sigaddset(&quietStop, SIGTERM);
    sigaddset(&quietStop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quietStop, nullptr);
#endif

    tap = new SystemAudioTap();
    terminating = false;

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);

    terminate = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0, dispatch_get_main_queue());
    interrupt = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGINT, 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(terminate, ^{
        stopAndExit();
    });
    dispatch_source_set_event_handler(interrupt, ^{
        stopAndExit();
    });
    dispatch_resume(terminate);
    dispatch_resume(interrupt);

    watchStandardInput();

    try {
        tap->start([](const char* code) { finish(code, std::nullopt); });
    } catch (const CaptureFailure& failed) {
        finish(failed.operation, failed.status);
    } catch (...) {
        finish(failure::captureFailed, std::nullopt);
    }
    dispatch_main();
}
