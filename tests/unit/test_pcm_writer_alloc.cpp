// The audio path allocates nothing in steady state. This executable counts every heap
// allocation made while the counter is armed: through a replaced global operator new, or, under
// a sanitizer (whose runtime owns operator new), through the sanitizer allocator's hooks, which
// see malloc as well.
#include "WriterTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QC_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void countAllocation() {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if defined(QC_SANITIZER_ALLOCATOR)

#include <sanitizer/allocator_interface.h>

namespace {
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, std::size_t) { countAllocation(); }, [](const volatile void*) {});
}  // namespace

#else

namespace {
void* allocate(std::size_t size, std::size_t alignment = 0) {
    countAllocation();
    if (size == 0)
        size = 1;
    return alignment > alignof(std::max_align_t)
               ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
               : std::malloc(size);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* block = allocate(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = allocate(size, static_cast<std::size_t>(alignment)))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

#endif

using namespace quillcast;
using namespace quillcast::test;

namespace {

// Counts the allocations made by `work`.
template <class Work>
long allocationsDuring(Work&& work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}

TEST(PCMWriterAllocation, CounterSeesAllocations) {
    // A direct call: a new-expression may be elided.
    EXPECT_EQ(allocationsDuring([] { ::operator delete(::operator new(64)); }), 1);
}

// Typical deliveries, big ones, ones without audio, and a stalled reader that makes chunks drop
// and frames go out in pieces: not one allocation once the writer exists.
TEST(PCMWriterAllocation, AppendAllocatesNothingInSteadyState) {
    const BufferList stereo({constantBuffer(2, 512, 0.25f)});
    const BufferList twoMono({constantBuffer(1, 512, 0.25f), constantBuffer(1, 512, -0.5f)});
    const BufferList sixChannels({constantBuffer(6, 512, 0.125f)});
    const BufferList large({constantBuffer(2, 20000, 0.5f)});
    const BufferList empty;
    const BufferList tooManyChannels({constantBuffer(40, 4, 1.0f), constantBuffer(25, 4, 1.0f)});
    const AudioBufferList* deliveries[] = {stereo.get(), twoMono.get(), sixChannels.get(),
                                           large.get(),  empty.get(),   tooManyChannels.get()};

    Pipe pipe;
    WriterOnSink writer(pipe.writeEnd());
    const long counted = allocationsDuring([&] {
        for (int round = 0; round < 300; ++round) {
            for (const AudioBufferList* delivery : deliveries)
                writer.append(delivery);
            // The reader stalls for a while, then reads a little or everything.
            if (round % 7 == 3)
                pipe.discard(5000);
            else if (round % 7 == 6)
                pipe.discard();
        }
    });
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(writer.failures(), 0);
}

}  // namespace
