/*
 * Turns server events and a clock into a queue of stream actions. The event methods update the
 * input table and its timers, then hand over to decide(), which appends to pending; the owner
 * drains that with take() and reports back through ready() and ended(). begin() comes first and
 * listed() after the initial seen() calls, since decide() does nothing while listing is set. No
 * wait runs by itself: due() gives the time at which tick() must be called.
 */
#include "FollowPolicy.h"

#include <algorithm>

namespace quillcast::pulse {

void FollowPolicy::begin() {
    current = Mode::following;
    listing = true;
    over = under = returned = false;
    returnAfter = kReturnAfterUsec;
    inputs.clear();
    pending.clear();
    taken = 0;
}

void FollowPolicy::listed(Usec now) {
    listing = false;
    // Nothing is about to leave: too many now are too many.
    over = true;
    // Backdated so that decide() finds the grace period already spent; should now be below
    // kOverUsec, the unsigned wrap cancels out in its subtraction.
    overSince = now - kOverUsec;
    decide(now);
}

void FollowPolicy::seen(Usec now, std::uint32_t index, bool onSink, bool corked) {
    Input* input = find(index);
    if (!input)
        input = &inputs.emplace_back(Input{index});
    const bool playing = onSink && !corked;
    if (!playing) {
        // Paused or elsewhere: a fresh start when it plays here again.
        input->failures = 0;
        input->retryAt = 0;
    }
    input->playing = playing;
    input->looking = false;
    decide(now);
}

void FollowPolicy::removed(Usec now, std::uint32_t index) {
    Input* input = find(index);
    if (!input)
        return;
    // Must precede the erase, after which input points at another element or past the end.
    close(*input);
    inputs.erase(inputs.begin() + (input - inputs.data()));
    decide(now);
}

void FollowPolicy::ready(Usec now, std::uint32_t index) {
    Input* input = find(index);
    if (!input || input->stream != Stream::opening)
        return;
    input->stream = Stream::live;
    input->readyAt = now;
    decide(now);
}

void FollowPolicy::ended(Usec now, std::uint32_t index) {
    Input* input = find(index);
    // close() has already set none, so the end of a stream closed on purpose is not counted as a
    // failure.
    if (!input || input->stream == Stream::none)
        return;
    const bool lasted = input->stream == Stream::live && now - input->readyAt >= kStableUsec;
    input->stream = Stream::none;
    // Failures 1 and 2 wait 250 ms and 500 ms; the third reaches kAttempts, makes the input stuck
    // in decide() and waits 10 s. The end of a stream that lasted counts as failure 1.
    input->failures = lasted ? 1 : input->failures + 1;
    input->retryAt = now + (input->failures < kAttempts ? kRetryUsec * input->failures : kTryAgainUsec);
    decide(now);
}

void FollowPolicy::tick(Usec now) {
    for (Input& input : inputs) {
        if (input.retryAt == 0 || now < input.retryAt)
            continue;
        input.retryAt = 0;
        // No longer stuck, so a fallback can start its quiet period even before the answer comes.
        if (input.failures >= kAttempts)
            input.failures = 0;
        // It may have moved or gone meanwhile: the answer decides.
        input.looking = true;
        emit(Action::look, input.index);
    }
    decide(now);
}

FollowPolicy::Usec FollowPolicy::due() const {
    Usec next = current == Mode::fallback && under ? underSince + returnAfter : 0;
    if (current == Mode::following && over)
        next = overSince + kOverUsec;
    for (const Input& input : inputs)
        if (input.retryAt != 0 && (next == 0 || input.retryAt < next))
            next = input.retryAt;
    return next;
}

bool FollowPolicy::take(Action& action) {
    if (taken == pending.size()) {
        pending.clear();
        taken = 0;
        return false;
    }
    action = pending[taken++];
    return true;
}

FollowPolicy::Input* FollowPolicy::find(std::uint32_t index) {
    for (Input& input : inputs)
        if (input.index == index)
            return &input;
    return nullptr;
}

void FollowPolicy::decide(Usec now) {
    if (listing)
        return;
    std::size_t playing = 0;
    bool stuck = false;
    for (const Input& input : inputs) {
        if (!input.playing)
            continue;
        ++playing;
        stuck = stuck || input.failures >= kAttempts;
    }
    if (current == Mode::fallback) {
        if (playing > kLimit || stuck) {
            under = false;
            return;
        }
        if (!under) {
            under = true;
            underSince = now;
        }
        if (now - underSince < returnAfter)
            return;
        current = Mode::returning;
    }
    // Only following has the grace period: over the limit while returning, the policy falls back
    // at once.
    if (playing > kLimit && !stuck && current == Mode::following) {
        if (!over) {
            over = true;
            overSince = now;
        }
        if (now - overSince < kOverUsec) {
            // Meanwhile the inputs already followed stay so; a newcomer waits.
            for (Input& input : inputs)
                if (!input.playing)
                    close(input);
            return;
        }
    } else if (playing <= kLimit) {
        over = false;
    }
    if (playing > kLimit || stuck) {
        over = false;
        for (Input& input : inputs)
            close(input);
        // A relapse 3 s after a return doubles a wait of 1 s to 2 s; repeated ones stop at 32 s.
        const bool relapse = returned && now - returnedAt < kRelapseUsec;
        returnAfter = relapse ? std::min(2 * returnAfter, kLongestReturnUsec) : kReturnAfterUsec;
        current = Mode::fallback;
        under = returned = false;
        emit(Action::giveWay);
        return;
    }
    for (Input& input : inputs)
        if (!input.playing)
            close(input);
    openPlaying();
    // openPlaying() has just marked new streams as opening, so they hold the return back; with
    // none to open it completes in this call. An input waiting for a retry has no stream and does
    // not delay it.
    if (current == Mode::returning && std::none_of(inputs.begin(), inputs.end(), [](const Input& input) {
            return input.stream == Stream::opening;
        })) {
        current = Mode::following;
        returned = true;
        returnedAt = now;
        emit(Action::follow);
    }
}

void FollowPolicy::openPlaying() {
    for (Input& input : inputs) {
        if (input.playing && input.stream == Stream::none && input.retryAt == 0 && !input.looking) {
            input.stream = Stream::opening;
            emit(Action::open, input.index);
        }
    }
}

void FollowPolicy::close(Input& input) {
    if (input.stream == Stream::none)
        return;
    input.stream = Stream::none;
    emit(Action::close, input.index);
}

}  // namespace quillcast::pulse
