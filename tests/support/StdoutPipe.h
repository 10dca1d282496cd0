// Standard output pointed elsewhere in tests: the writer sends its frames to descriptor 1, which
// must be neither the terminal nor the test runner's output. POSIX only, so that any test can use it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillcast::test {

// Points descriptor 1 at `fd` until destroyed, then puts the original back. Whatever the test
// framework buffered for standard output goes out first, to the right place.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int fd) {
        std::fflush(stdout);
        saved = ::dup(1);
        ::dup2(fd, 1);
    }
    ~StdoutRedirect() {
        std::fflush(stdout);
        // What the framework printed into a full pipe failed; its stream is to work again.
        std::clearerr(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int saved;
};

// A pipe whose reader the test controls: it may stall, read a little or drain everything there is.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        readFd = fds[0];
        writeFd = fds[1];
        ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
        closeReader();
        if (writeFd >= 0)
            ::close(writeFd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int writeEnd() const { return writeFd; }
    int readEnd() const { return readFd; }
    void closeReader() {
        if (readFd >= 0)
            ::close(readFd);
        readFd = -1;
    }

    // Reads at most `limit` bytes of what is there now, without waiting, onto the end of `into`.
    std::size_t read(std::vector<unsigned char>& into, std::size_t limit = SIZE_MAX) {
        return consume(limit, [&](const unsigned char* bytes, std::size_t size) {
            into.insert(into.end(), bytes, bytes + size);
        });
    }
    // The same, throwing the bytes away; allocates nothing.
    std::size_t discard(std::size_t limit = SIZE_MAX) {
        return consume(limit, [](const unsigned char*, std::size_t) {});
    }

private:
    template <class Sink>
    std::size_t consume(std::size_t limit, Sink&& sink) {
        std::size_t total = 0;
        unsigned char chunk[65536];
        while (total < limit) {
            const ssize_t got = ::read(readFd, chunk, std::min(sizeof chunk, limit - total));
            if (got > 0) {
                sink(chunk, static_cast<std::size_t>(got));
                total += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        return total;
    }

    int readFd = -1;
    int writeFd = -1;
};

// Descriptor 1 on the write end of a pipe until destroyed: the usual place for a test's frames.
class StdoutToPipe : public Pipe {
public:
    StdoutToPipe() : redirect(writeEnd()) {}

private:
    StdoutRedirect redirect;
};

}  // namespace quillcast::test
