// The sum of a sink's inputs on one time line clocked by the sink. Each input is recorded through
// a stream of its own, and those streams deliver whenever the server sends them a fragment: on
// PulseAudio at the same instants and sample positions as the sink's monitor, on PipeWire up to a
// graph cycle either side of it and a fragment or so late now and then. This class lines their
// data up and hands out the mixed frames, so that inputs joining, leaving, stalling or arriving
// late never open a gap in the stream or shift it.
//
// The time line is counted in sample frames from 0. The clock (the sink's monitor stream, or the
// wall clock while the sink is suspended) decides it: the line never runs more than lead ahead of
// the clock, nor falls more than maxLag behind it. Inputs are rendered by the same sink; within the
// lead the line follows their data as it comes, so a clock that comes in coarse steps adds no
// delay, and a server that hands an input's data out early or in bursts cannot run the stream
// ahead of time.
//
// Policy:
// - Mixed frames go out as soon as every input that holds the line has delivered them, up to the
//   front: the furthest of the clock and every input's data, but no more than lead past the clock.
// - An input holds the line once it has delivered data, for as long as it is no more than maxLag
//   behind the front: its late audio lands at its place. PipeWire with many streams hands some
//   out in bursts a second or more late; given up on, each such input was silence for that long
//   and then lost its burst for want of room. One further behind stops holding: the line moves
//   on, and its missing frames are silence.
// - Behind the clock, the line catches up at one and a half times the clock's pace, never in one
//   burst, and never falls more than maxLag behind it.
// - An input's data never lands behind the line. One that joins, resumes after a pause, or has
//   fallen behind the line (re)starts where the sink is now: the line or the clock, whichever is
//   further. Data more than a ring ahead of the line is dropped: that input runs faster than the sink.
// - A sample that is not a number or is infinite is that input's silence.
// - A paused input (corked) stops holding at once; its next data resumes it as above.
// - A leaving input stops holding; what it has already delivered still goes out, and its slot is
//   free once the line has passed that.
// - With no inputs the line follows the clock: silence at the sink's rate.
// - While a hold-up's backlog comes (the helper did not run, and the server hands over what each
//   stream kept, stream by stream and the clock's first), every live input holds the line however
//   far behind it is, since the rest of its audio is on the way, and the line goes out as fast as
//   they deliver it. Each input's data lands by its own position, so they stay in line.
//
// No allocation after construction: the pool of inputs and one ring (ringFrames) that sums them
// are sized up front. Not thread-safe: one thread (the pulse loop) makes every call, and the
// output runs inside the call that made the frames due; it must not call back into the mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillcast::pulse {

class InputMix {
public:
    // Receives mixed frames in time order: `frames` sample frames of interleaved float32, at most
    // ringFrames at a time. The samples are valid only during the call.
    using Output = void (*)(void* context, const float* samples, std::size_t frames);

    using Slot = std::size_t;
    static constexpr Slot kNoSlot = SIZE_MAX;

    struct Layout {
        std::size_t channels;
        std::size_t inputs;          // the most inputs at once
        std::size_t ringFrames;      // what the inputs may have delivered ahead of the line
        std::size_t maxLagFrames;    // how far an input may fall behind the front and still hold the line
        std::size_t leadFrames = 0;  // how far the line may run ahead of the clock
    };

    // maxLagFrames must be below ringFrames.
    InputMix(const Layout& layout, Output output, void* context);
    InputMix(const InputMix&) = delete;
    InputMix& operator=(const InputMix&) = delete;

    // A new input at the line's current position; kNoSlot when every slot is taken (a leaving
    // input keeps its slot until its data has gone out).
    Slot join();
    // Gone (ended, moved away): it stops holding the line; what it delivered still goes out.
    void leave(Slot slot);
    // Corked: it stops holding the line until it delivers again.
    void pause(Slot slot);
    // Interleaved samples of an input, in order; null for a hole (that many frames of silence,
    // which hold the line like data). Calls for a free or leaving slot are ignored.
    void write(Slot slot, const float* samples, std::size_t frames);
    // The sink has played this many more frames.
    void advance(std::size_t frames);
    // A hold-up's backlog is coming (on), or has come (off).
    void holdForBacklog(bool on);
    // Whether the frames being handed out come faster than the clock: a backlog, or the paced
    // catch-up behind the clock. Read inside the output.
    bool catchingUp() const { return handingFast; }
    // Every input gone and the line back at 0, for a new recording in the same format.
    void reset();

    std::uint64_t position() const { return emitted; }  // frames handed out
    std::uint64_t clock() const { return clockFrames; }
    std::size_t channels() const { return layout.channels; }

private:
    enum class State : std::uint8_t {
        free,
        waiting,  // joined or paused: holds the line only once it delivers
        live,
        leaving,  // gone; its delivered frames still go out
    };
    struct Input {
        State state = State::free;
        std::uint64_t end = 0;  // the position after its last delivered frame
    };

    void update();
    void emitTo(std::uint64_t target);
    void addToRing(std::uint64_t at, const float* samples, std::size_t frames);

    const Layout layout;
    const Output output;
    void* const context;
    std::uint64_t emitted = 0;
    std::uint64_t clockFrames = 0;
    std::uint64_t catchUpTo = 0;  // how far the line may go until the clock moves again
    bool backlog = false;
    bool handingFast = false;
    std::vector<Input> inputs;
    // The sum of every input's frames not yet handed out: the frame at position p sits at
    // p % ringFrames. One ring however many inputs, so its length is what the wait costs.
    std::vector<float> ring;
};

}  // namespace quillcast::pulse
