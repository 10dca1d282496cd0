// Property-listener registrations, kept as Core Audio keeps them, for back ends that imitate it:
// each registration holds a copy of its block and a reference to its queue until the matching
// removal, removal matches the very block that was added, and a change posts each matching
// block to its own queue. Not thread-safe: the owner serialises access.
#pragma once

#include "AudioTypes.h"

#include <Block.h>
#include <dispatch/dispatch.h>

#include <vector>

namespace quillcast {

class PropertyListeners {
public:
    PropertyListeners() = default;
    PropertyListeners(const PropertyListeners&) = delete;
    PropertyListeners& operator=(const PropertyListeners&) = delete;
    ~PropertyListeners() {
        for (const Registration& registration : registrations)
            release(registration);
    }

    void add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
             AudioObjectPropertyListenerBlock block) {
        dispatch_retain(queue);
        registrations.push_back({object, address, queue, Block_copy(block)});
    }

    // False when nothing matched: an equal but different block removes nothing.
    bool remove(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                AudioObjectPropertyListenerBlock block) {
        for (auto it = registrations.begin(); it != registrations.end(); ++it) {
            if (it->object == object && it->address.mSelector == address.mSelector &&
                it->address.mScope == address.mScope && it->address.mElement == address.mElement &&
                it->queue == queue && it->block == block) {
                release(*it);
                registrations.erase(it);
                return true;
            }
        }
        return false;
    }

    // Posts every block registered for (object, selector) to its queue; the posted copy outlives
    // a removal that comes first. Returns how many were posted.
    int fire(AudioObjectID object, AudioObjectPropertySelector selector) const {
        int fired = 0;
        for (const Registration& registration : registrations) {
            if (registration.object != object || registration.address.mSelector != selector)
                continue;
            const AudioObjectPropertyListenerBlock block = Block_copy(registration.block);
            const AudioObjectPropertyAddress changed = registration.address;
            dispatch_async(registration.queue, ^{
                block(1, &changed);
                Block_release(block);
            });
            ++fired;
        }
        return fired;
    }

    bool empty() const { return registrations.empty(); }
    int size() const { return static_cast<int>(registrations.size()); }

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        dispatch_queue_t queue;
        AudioObjectPropertyListenerBlock block;
    };

    static void release(const Registration& registration) {
        Block_release(registration.block);
        dispatch_release(registration.queue);
    }

    std::vector<Registration> registrations;
};

}  // namespace quillcast
