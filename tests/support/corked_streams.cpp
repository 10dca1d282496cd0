// An application that keeps playback streams open but paused, as a browser keeps a paused media
// element's stream: corked_streams <count> [sink]
//
// Opens <count> playback streams (float32, 48 kHz, stereo) corked from the start on the sink named
// (the default when none is), says "ready" on standard output once the server has them all, then
// takes one command a line on standard input: "uncork" (they play silence) or "cork", each answered
// with the word done ("uncorked", "corked") once the server has acted on every stream. Closing
// standard input ends them all and the program. Any failure: a line on standard error and status 1.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

pa_threaded_mainloop* loop = nullptr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "corked_streams: %s\n", what.c_str());
    std::exit(1);
}

void onContextState(pa_context*, void*) { pa_threaded_mainloop_signal(loop, 0); }
void onStreamState(pa_stream*, void*) { pa_threaded_mainloop_signal(loop, 0); }

// Silence for whatever the server asks: what an uncorked stream plays.
void onWritable(pa_stream* stream, std::size_t bytes, void*) {
    static const std::vector<char> zeros(1 << 16, 0);
    while (bytes > 0) {
        const std::size_t part = std::min(bytes, zeros.size());
        if (pa_stream_write(stream, zeros.data(), part, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= part;
    }
}

void onCorked(pa_stream*, int, void* pending) {
    --*static_cast<int*>(pending);
    pa_threaded_mainloop_signal(loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3)
        fail("usage: corked_streams <count> [sink]");
    const int count = std::atoi(argv[1]);
    const char* sink = argc == 3 ? argv[2] : nullptr;
    if (count < 1)
        fail("the count must be at least 1");

    loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "corked_streams");
    if (!loop || !context)
        fail("out of memory");
    pa_context_set_state_callback(context, onContextState, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0)
        fail("cannot connect");

    pa_threaded_mainloop_lock(loop);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            fail(std::string("the server refused: ") + pa_strerror(pa_context_errno(context)));
        pa_threaded_mainloop_wait(loop);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    std::vector<pa_stream*> streams;
    for (int i = 0; i < count; ++i) {
        const std::string name = "corked " + std::to_string(i);
        pa_stream* stream = pa_stream_new(context, name.c_str(), &spec, nullptr);
        if (!stream)
            fail("cannot make a stream");
        pa_stream_set_state_callback(stream, onStreamState, nullptr);
        pa_stream_set_write_callback(stream, onWritable, nullptr);
        if (pa_stream_connect_playback(stream, sink, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0)
            fail(std::string("cannot play: ") + pa_strerror(pa_context_errno(context)));
        streams.push_back(stream);
    }
    for (pa_stream* stream : streams)
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                fail(std::string("a stream failed: ") + pa_strerror(pa_context_errno(context)));
            pa_threaded_mainloop_wait(loop);
        }
    pa_threaded_mainloop_unlock(loop);
    std::cout << "ready" << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        if (line != "cork" && line != "uncork")
            fail("unknown command: " + line);
        pa_threaded_mainloop_lock(loop);
        int pending = 0;
        for (pa_stream* stream : streams)
            if (pa_operation* operation = pa_stream_cork(stream, line == "cork", onCorked, &pending)) {
                ++pending;
                pa_operation_unref(operation);
            }
        while (pending > 0)
            pa_threaded_mainloop_wait(loop);
        pa_threaded_mainloop_unlock(loop);
        std::cout << line << "ed" << std::endl;
    }

    pa_threaded_mainloop_lock(loop);
    for (pa_stream* stream : streams) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return 0;
}
