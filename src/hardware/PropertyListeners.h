// Property-listener registrations, kept as Core Audio keeps them, for back ends that imitate it:
// each registration holds a copy of its block and a reference to its queue until the matching
// removal, removal matches the very block that was added, and a change posts each matching
// block to its own queue. Not thread-safe: the owner serialises access.
//
// Scopes, the model the back ends of our own set follow: a notice is posted in one scope (global
// for a property of the whole object). A listener added on kAudioObjectPropertyScopeWildcard hears
// it in any scope; one added on a given scope hears only a notice posted in that scope. The block
// is told the address as posted, with the notice's own scope.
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

    // Posts every block that hears (object, selector) posted in `scope` to its queue; the posted
    // copy outlives a removal that comes first. Returns how many were posted.
    int fire(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) const {
        int fired = 0;
        for (const Registration& registration : registrations) {
            if (registration.object != object || registration.address.mSelector != selector ||
                !hears(registration.address.mScope, scope))
                continue;
            const AudioObjectPropertyListenerBlock block = Block_copy(registration.block);
            const AudioObjectPropertyAddress changed{selector, scope, registration.address.mElement};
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
    // The registrations for (object, selector) added on exactly `scope`.
    int count(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) const {
        int found = 0;
        for (const Registration& registration : registrations)
            found += registration.object == object && registration.address.mSelector == selector &&
                     registration.address.mScope == scope;
        return found;
    }

    // Whether a listener added on `listening` hears a notice posted in `posted`.
    static constexpr bool hears(AudioObjectPropertyScope listening, AudioObjectPropertyScope posted) {
        return listening == kAudioObjectPropertyScopeWildcard || listening == posted;
    }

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
