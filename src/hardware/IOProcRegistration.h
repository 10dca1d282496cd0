// The one IO-proc registration of a back end that imitates Core Audio: a copy of the IO block and
// a reference to its queue from creation to the matching destroy, whether the device has been
// started, and the handle the owner issues for it. Not thread-safe: the owner serialises access;
// what take() and retain() hand out is released outside the owner's lock, since the block's
// captures (the writer) may go with it.
#pragma once

#include "AudioTypes.h"

#include <Block.h>
#include <dispatch/dispatch.h>

namespace quillcast {

class IOProcRegistration {
public:
    // A block and a queue the holder owns a reference to each of, or neither.
    struct Held {
        AudioDeviceIOBlock block = nullptr;
        dispatch_queue_t queue = nullptr;
    };

    explicit IOProcRegistration(AudioDeviceIOProcID handle) : id(handle) {}
    IOProcRegistration(const IOProcRegistration&) = delete;
    IOProcRegistration& operator=(const IOProcRegistration&) = delete;
    ~IOProcRegistration() { release(take()); }

    AudioDeviceIOProcID handle() const { return id; }
    bool registered() const { return ioBlock != nullptr; }
    AudioDeviceIOBlock block() const { return ioBlock; }
    dispatch_queue_t queue() const { return ioQueue; }

    // Whether the IO block may run: set by a device start, cleared by a stop and by take().
    bool started() const { return isStarted; }
    void setStarted(bool value) { isStarted = value; }

    void set(dispatch_queue_t queue, AudioDeviceIOBlock block) {
        ioBlock = Block_copy(block);
        ioQueue = queue;
        dispatch_retain(ioQueue);
    }

    // Ends the registration (and a start); the caller releases what comes back.
    Held take() {
        const Held held{ioBlock, ioQueue};
        ioBlock = nullptr;
        ioQueue = nullptr;
        isStarted = false;
        return held;
    }

    // Another reference to the block and the queue, for a delivery made outside the lock.
    Held retain() const {
        dispatch_retain(ioQueue);
        return {Block_copy(ioBlock), ioQueue};
    }

    static void release(const Held& held) {
        if (held.block)
            Block_release(held.block);
        if (held.queue)
            dispatch_release(held.queue);
    }

private:
    AudioDeviceIOProcID id;
    AudioDeviceIOBlock ioBlock = nullptr;
    dispatch_queue_t ioQueue = nullptr;
    bool isStarted = false;
};

}  // namespace quillcast
