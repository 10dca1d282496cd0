// Which of a sink's inputs (the applications playing there) are recorded through streams of their
// own, as logic over the server's events and a clock it is handed, with no sound server in it.
// Events in, actions out: the owner carries out each action and reports what came of it.
//
// - An input is followed while it plays on the sink: on it and not corked. A paused one (browsers
//   keep paused media open for hours) is not followed and does not count; it is followed again
//   when it plays.
// - At most kLimit playing inputs: one more for longer than kOverUsec (a server may tell of a new
//   input before of the one it replaces) and the sink's own monitor carries the capture (after
//   the output's volume and mute) for as long as that lasts; over the limit when recording begins,
//   at once. Once no more than kLimit have played
//   for a while (kReturnAfterUsec, twice as long after each return that lasted less than
//   kRelapseUsec, so that a burst around the limit cannot flap), their streams are opened again
//   while the monitor still carries the capture, and take it over once every one has answered.
// - A stream that fails, is refused or ends while its input still plays is opened again after a
//   fresh look at the input, a little later each time; kAttempts in a row and the input cannot be
//   followed: the monitor carries the capture while it plays, and it is tried again now and then.
//   A stream that ran kStableUsec starts the count again.
// - A stream of an input that leaves is closed in whatever state it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillcast::pulse {

class FollowPolicy {
public:
    using Usec = std::uint64_t;

    static constexpr std::size_t kLimit = 16;
    static constexpr Usec kOverUsec = 300'000;
    static constexpr Usec kReturnAfterUsec = 1'000'000;
    static constexpr Usec kLongestReturnUsec = 32'000'000;
    static constexpr Usec kRelapseUsec = 10'000'000;
    static constexpr Usec kRetryUsec = 250'000;
    static constexpr unsigned kAttempts = 3;
    static constexpr Usec kStableUsec = 2'000'000;
    // How long an input that could not be followed waits before it is tried again.
    static constexpr Usec kTryAgainUsec = 10'000'000;

    // following: the inputs' streams carry the capture. fallback: the sink's monitor does.
    // returning: the monitor does while the inputs' streams are opened to take over.
    enum class Mode { following, fallback, returning };

    struct Action {
        enum Kind {
            open,     // a stream for the input
            close,    // its stream, in whatever state
            look,     // ask the server about the input; the answer comes back as seen()
            giveWay,  // the sink's monitor carries the capture now
            follow,   // the inputs' streams carry it again
        };
        Kind kind;
        std::uint32_t input = 0;
        bool operator==(const Action&) const = default;
    };

    FollowPolicy() { pending.reserve(2 * kLimit + 2); }

    // A new recording: following, nothing known; the inputs there now are about to be listed.
    void begin();
    // The listing is complete: decide on all of them at once.
    void listed(Usec now);
    // What the server says of an input now.
    void seen(Usec now, std::uint32_t input, bool onSink, bool corked);
    void removed(Usec now, std::uint32_t input);
    // Its stream records the input.
    void ready(Usec now, std::uint32_t input);
    // Its stream failed, was refused or ended, or records something else: gone.
    void ended(Usec now, std::uint32_t input);
    // At or after due().
    void tick(Usec now);
    // When tick() has something to do; 0 for never.
    Usec due() const;

    // The next action, in order; false once there is none.
    bool take(Action& action);

    bool knowsAny() const { return !inputs.empty(); }

private:
    enum class Stream : std::uint8_t { none, opening, live };
    struct Input {
        std::uint32_t index;
        bool playing = false;
        Stream stream = Stream::none;
        bool looking = false;  // asked about; opened, if it plays, once the answer comes
        unsigned failures = 0;
        Usec readyAt = 0;
        Usec retryAt = 0;  // 0: none
    };

    Input* find(std::uint32_t index);
    void decide(Usec now);
    void openPlaying();
    void close(Input& input);
    void emit(Action::Kind kind, std::uint32_t input = 0) { pending.push_back({kind, input}); }

    Mode current = Mode::following;
    bool listing = false;
    bool over = false;  // following: too many play
    Usec overSince = 0;
    bool under = false;   // fallback: few enough play
    Usec underSince = 0;  // since when
    Usec returnAfter = kReturnAfterUsec;
    bool returned = false;  // following since a return
    Usec returnedAt = 0;
    std::vector<Input> inputs;
    std::vector<Action> pending;
    std::size_t taken = 0;
};

}  // namespace quillcast::pulse
