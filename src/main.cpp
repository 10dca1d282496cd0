// Process control: start-up, the three quiet ways out (SIGTERM, SIGINT, end of standard input),
// the failure report, and the once-only shutdown latch. Everything here runs on the main thread
// (start-up, then the main queue), except the standard-input reader, which only posts to it.
#include "FailureReport.h"
#include "SystemAudioTap.h"

#include <dispatch/dispatch.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/syslimits.h>
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define QC_THREAD_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define QC_SANITIZER 1
#endif
#endif

using namespace quillcast;

namespace {

// Free descriptor numbers start-up makes sure of: a running capture measured 13 at most beyond the
// standard three on PulseAudio, 12 on PipeWire (the report's duplicate; libdispatch's epoll,
// eventfd and two signalfds, and the eventfd dispatch_main takes to hand the main queue over;
// libpulse's loop pipe, and per connection a socket and its shared-memory and ring-buffer
// descriptors, the short second connection included), plus three to spare for other server
// and library versions. libdispatch traps when it is refused one.
constexpr int kDescriptorReserve = 16;

// The one capture object. Never destroyed: every way out ends in exit() right after stop(),
// and no exit-time destructor should race the threads still alive then.
SystemAudioTap* tap;
bool terminating;
// The report's own descriptor: standard error as the parent gave it. Descriptor 2 itself points
// at /dev/null, so whatever a library prints there goes nowhere.
int reportDescriptor = STDERR_FILENO;
// Held for the life of the process and never read again; `used` keeps the optimiser from
// dropping stores nobody reads, which would leave the sources unreferenced (a leak to LSan).
[[gnu::used]] dispatch_source_t terminate;
[[gnu::used]] dispatch_source_t interrupt;

// All of `bytes` to the report's descriptor. It may share its open file with standard output,
// which the writer made non-blocking; wait for room then rather than lose part of the line.
void writeAllToReport(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(reportDescriptor, bytes.data(), bytes.size());
        if (wrote > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{reportDescriptor, POLLOUT, 0};
            ::poll(&output, 1, -1);
        } else {
            return;  // nobody is listening any more; the exit status still tells
        }
    }
}

void finish(std::optional<std::string> code, std::optional<OSStatus> status) {
    if (terminating)
        return;
    terminating = true;
    if (code) {
        static constexpr char newline = '\n';
        writeAllToReport(failure::reportJSON(*code, status));
        writeAllToReport({&newline, 1});
    }
    if (tap)
        tap->stop();
    std::exit(code ? 1 : 0);
}

// The quiet way out, through the same latch: no report, status 0.
void stopAndExit() { finish(std::nullopt, std::nullopt); }

// A descriptor among 0, 1 and 2 that the parent left closed would be handed out by the next
// open: standard input would then read some library's descriptor and frames would be written
// into it. Hold the numbers with /dev/null: input then ends at once, and output fails (it is
// opened read-only), so a missing standard output is reported as closed.
void holdStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// Makes the lowest kDescriptorReserve free descriptor numbers (the ones the system hands out
// next) fall below the soft open-file limit, raising it only that far and never past the hard
// limit, nor past OPEN_MAX on macOS, where the hard limit may be unlimited and setrlimit refuses
// more. False where they cannot be had.
bool reserveDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    rlim_t ceiling = limit.rlim_max;
#if defined(__APPLE__)
    if (ceiling > OPEN_MAX)
        ceiling = OPEN_MAX;
#endif
    rlim_t needed = 0;
    for (int fd = 0, unused = 0; unused < kDescriptorReserve; ++fd) {
        if (static_cast<rlim_t>(fd) >= ceiling)
            return false;
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            ++unused;
        needed = static_cast<rlim_t>(fd) + 1;
    }
    if (limit.rlim_cur >= needed)  // RLIM_INFINITY included: the largest value
        return true;
    limit.rlim_cur = needed;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Keeps standard error for the report alone: the report gets a private duplicate, closed on
// exec, and descriptor 2 becomes /dev/null before any library can write there (a sound server's
// client library warns about its configuration on standard error). Without a duplicate (no
// descriptor left) descriptor 2 stays as it is, so the report can still be made.
void keepStandardErrorForTheReport() {
    const int duplicate = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (duplicate >= 0 && null >= 0 && ::dup2(null, STDERR_FILENO) == STDERR_FILENO) {
        reportDescriptor = duplicate;
#if defined(QC_SANITIZER)
        // A sanitizer's finding is a failure of its own: it goes where a report would.
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(duplicate)));
#endif
    } else if (duplicate >= 0) {
        ::close(duplicate);
    }
    if (null >= 0)
        ::close(null);
}

// Reads and drops whatever the parent writes; end of file, or any read error (the parent is
// gone, the terminal hung up), asks the main queue for a quiet stop, once.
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
        dispatch_async(dispatch_get_main_queue(), ^{ stopAndExit(); });
    }).detach();
}

#if defined(__linux__)
// Linux signal sources read a signal descriptor, which sees a signal only while it is blocked,
// and libdispatch arms each one later, on its own thread, by installing a handler that forwards
// the signal there. dispatch_main parks the main thread with every signal unblocked, so a signal
// reaching it before that handler exists would take its action (end the process, or be dropped
// if ignored). Hence: both signals blocked before any thread exists (every thread inherits the
// mask), never set to SIG_IGN (which would also discard one already pending), and the main
// loop entered only once both sources are armed.
sigset_t quietStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

bool hasHandler(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void awaitArmedSignalSources() {
    // Arming takes microseconds; the bound only keeps a changed libdispatch from hanging start-up.
    for (int tries = 0; tries < 5000 && !(hasHandler(SIGTERM) && hasHandler(SIGINT)); ++tries)
        ::usleep(200);
}
#endif

// Start-up, up to the main loop. Kept out of main: on Linux dispatch_main ends the main thread
// with pthread_exit, whose forced unwind passes through main's frame, and a frame with exception
// tables that do not list the dispatch_main call (it is declared not to throw) ends the process
// in std::terminate. So main must have no such tables: nothing in it may throw.
[[gnu::noinline]] void startUp() noexcept {
#if defined(__linux__)
    const sigset_t quietStop = quietStopSignals();
    pthread_sigmask(SIG_BLOCK, &quietStop, nullptr);
#endif
    holdStandardDescriptors();
    // Before the report's duplicate, which may need the raised limit, and before anything that
    // would use libdispatch.
    const bool enoughDescriptors = reserveDescriptors();
    keepStandardErrorForTheReport();
    if (!enoughDescriptors)
        finish(failure::captureFailed, std::nullopt);

    tap = new SystemAudioTap();
    terminating = false;

    std::signal(SIGPIPE, SIG_IGN);
#if !defined(__linux__)
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
#endif

    terminate = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0, dispatch_get_main_queue());
    interrupt = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGINT, 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(terminate, ^{ stopAndExit(); });
    dispatch_source_set_event_handler(interrupt, ^{ stopAndExit(); });
    dispatch_resume(terminate);
    dispatch_resume(interrupt);
#if defined(__linux__)
    awaitArmedSignalSources();
#endif

    watchStandardInput();

    // A stop asked for meanwhile waits its turn on the main queue: a failed start is reported
    // all the same. On Linux every wait of start gives up within seconds, so it does not wait
    // long; on macOS the first-run permission prompt can hold start until it is answered.
    try {
        tap->start([](const char* code) { finish(code, std::nullopt); });
    } catch (const CaptureFailure& failed) {
        finish(failed.code, failed.status);
    } catch (...) {
        finish(failure::captureFailed, std::nullopt);
    }
#if defined(QC_THREAD_SANITIZER)
    // On Linux dispatch_main hands the main queue from this thread to a worker inside libdispatch,
    // where the sanitizer cannot see it; what start-up wrote happens before the queue's first
    // work item, as the sanitizer orders the work items of a serial queue.
    __tsan_release(dispatch_get_main_queue());
#endif
}

}  // namespace

int main() {
    startUp();
    dispatch_main();
}
