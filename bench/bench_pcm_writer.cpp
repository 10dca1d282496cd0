// Throughput of PCMWriter::append on typical deliveries with a reader that keeps up (descriptor 1
// on /dev/null), of the mix alone, and of the same arithmetic written as a plain scalar loop.
// Before timing anything, the mix is checked bit for bit against that loop.
#include "WriterTestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <limits>
#include <random>

using namespace quillcast;
using namespace quillcast::test;

namespace {

// A multiple of the mixer's eight lanes, so mixChunk runs whole vector blocks here and no scalar
// tail. The mono vectors and the item counts below are sized by it too.
constexpr std::size_t kSampleFrames = 512;

enum class Layout { stereo, twoMono, sixChannels };

const char* nameOf(Layout layout) {
    switch (layout) {
    case Layout::stereo: return "stereo interleaved";
    case Layout::twoMono: return "two single-channel buffers";
    case Layout::sixChannels: return "six channels interleaved";
    }
    return "";
}

// Audio-like samples in [-1, 1]; with `specials`, every seventh one is NaN, an infinity, -0.0 or
// a subnormal value.
BufferList makeDelivery(Layout layout, bool specials) {
    // Seeded by the layout, so the check and the timings of one layout draw from the same
    // sequence, run after run. Two mono buffers share the generator and so get different samples.
    std::mt19937 random(static_cast<unsigned>(layout) + 1);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::denorm_min()};
    auto buffer = [&](UInt32 channels) {
        TestBuffer result(channels, std::vector<float>(kSampleFrames * channels));
        // 7 shares no factor with 2 or 6 channels or with eight lanes, so the special values
        // wander over all of them: in stereo, index 3 is the right sample of frame 1 and index 10
        // the left sample of frame 5.
        for (std::size_t i = 0; i < result.samples.size(); ++i)
            result.samples[i] = specials && i % 7 == 3 ? odd[random() % std::size(odd)] : sample(random);
        return result;
    };
    switch (layout) {
    case Layout::stereo: return BufferList({buffer(2)});
    case Layout::twoMono: return BufferList({buffer(1), buffer(1)});
    case Layout::sixChannels: return BufferList({buffer(6)});
    }
    // Reached only by a value outside the enum, for which there is no delivery to return.
    std::abort();
}

// The arguments of mixChunk as append works them out: the buffers in list order, and n, the
// channel count of all of them together, by which each sample is divided.
struct Mix {
    std::vector<UsableBuffer> buffers;
    float n = 0.0f;
};

// Borrows the samples, so the delivery must outlive the result. Unlike append it skips no buffer,
// and a buffer without channels would divide by zero; makeDelivery makes none. A stereo buffer of
// 4096 bytes gives 4096 / (2 * 4) = 512 sample frames.
Mix mixOf(const AudioBufferList* list) {
    Mix mix;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        const AudioBuffer& buffer = list->mBuffers[i];
        mix.buffers.push_back({static_cast<const float*>(buffer.mData), buffer.mNumberChannels,
                               std::int64_t(buffer.mDataByteSize) / (buffer.mNumberChannels * 4)});
        mix.n += static_cast<float>(buffer.mNumberChannels);
    }
    return mix;
}

// The arithmetic as written down: every finite term divided by n on its own, added in buffer,
// then channel order to +0.0; kept scalar on purpose.
void referenceMix(const Mix& mix, float* mono) {
    for (std::size_t j = 0; j < kSampleFrames; ++j)
        mono[j] = 0.0f;
    for (const UsableBuffer& buffer : mix.buffers) {
#pragma clang loop vectorize(disable) interleave(disable)
        for (std::size_t j = 0; j < kSampleFrames; ++j)
            for (std::int64_t k = 0; k < buffer.channels; ++k) {
                // NaN compares false and the infinities exceed FLT_MAX, so both add nothing, yet n
                // still counts their channel: 0.5 beside a NaN in stereo gives 0.5 / 2 = 0.25.
                const float x = buffer.samples[j * buffer.channels + k];
                if (std::fabs(x) <= FLT_MAX)
                    mono[j] = mono[j] + x / mix.n;
            }
    }
}

// The layouts give n = 2, 2 and 6, which takes mixChunk through both its reciprocal and its
// dividing form; the special values force the masked second pass. A mismatch does not end the
// loop, so one run names all the cases that differ.
bool fastPathMatchesReference() {
    bool same = true;
    for (Layout layout : {Layout::stereo, Layout::twoMono, Layout::sixChannels}) {
        for (bool specials : {false, true}) {
            const BufferList delivery = makeDelivery(layout, specials);
            const Mix mix = mixOf(delivery.get());
            std::vector<float> fast(kSampleFrames), reference(kSampleFrames);
            mixChunk(mix.buffers.data(), mix.buffers.size(), 0, kSampleFrames, mix.n, fast.data());
            referenceMix(mix, reference.data());
            // Bits are compared rather than floats, because -0.0 == 0.0 would hide a wrong sign.
            if (bitsOf(fast) != bitsOf(reference)) {
                std::fprintf(stderr, "mix differs from the reference: %s%s\n", nameOf(layout),
                             specials ? ", with special values" : "");
                same = false;
            }
        }
    }
    return same;
}

void appendToDevNull(benchmark::State& state, Layout layout) {
    const BufferList delivery = makeDelivery(layout, false);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        // The redirect has to come before the writer, whose constructor sets O_NONBLOCK on
        // descriptor 1. Leaving the block destroys the writer first, then the redirect, and only
        // then is devNull closed.
        StdoutRedirect redirect(devNull);
        int failures = 0;
        PCMWriter writer(48000, [&] { ++failures; });
        for (auto _ : state)
            writer.append(delivery.get());
        // After a failure append returns at once, so the time measured would be that of doing
        // nothing.
        if (failures)
            state.SkipWithError("the writer failed");
    }
    ::close(devNull);
    // Items are output sample frames, not input samples: six channels count 512 a delivery just as
    // stereo does, which keeps the layouts comparable.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSampleFrames));
    state.SetLabel(nameOf(layout));
}

void mixOnly(benchmark::State& state, Layout layout) {
    const BufferList delivery = makeDelivery(layout, false);
    const Mix mix = mixOf(delivery.get());
    std::vector<float> mono(kSampleFrames);
    for (auto _ : state) {
        mixChunk(mix.buffers.data(), mix.buffers.size(), 0, kSampleFrames, mix.n, mono.data());
        // Nothing reads mono, so without this and the clobber below the compiler could drop the
        // stores being timed.
        benchmark::DoNotOptimize(mono.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSampleFrames));
    state.SetLabel(nameOf(layout));
}

// Draws the same samples as mixOnly for a layout, so the two rates can be compared directly. The
// time includes clearing mono, which mixChunk does not need.
void scalarReference(benchmark::State& state, Layout layout) {
    const BufferList delivery = makeDelivery(layout, false);
    const Mix mix = mixOf(delivery.get());
    std::vector<float> mono(kSampleFrames);
    for (auto _ : state) {
        referenceMix(mix, mono.data());
        benchmark::DoNotOptimize(mono.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSampleFrames));
    state.SetLabel(nameOf(layout));
}

BENCHMARK_CAPTURE(appendToDevNull, stereo, Layout::stereo);
BENCHMARK_CAPTURE(appendToDevNull, twoMono, Layout::twoMono);
BENCHMARK_CAPTURE(appendToDevNull, sixChannels, Layout::sixChannels);
BENCHMARK_CAPTURE(mixOnly, stereo, Layout::stereo);
BENCHMARK_CAPTURE(mixOnly, twoMono, Layout::twoMono);
BENCHMARK_CAPTURE(mixOnly, sixChannels, Layout::sixChannels);
BENCHMARK_CAPTURE(scalarReference, stereo, Layout::stereo);
BENCHMARK_CAPTURE(scalarReference, twoMono, Layout::twoMono);
BENCHMARK_CAPTURE(scalarReference, sixChannels, Layout::sixChannels);

}  // namespace

int main(int argc, char** argv) {
    if (!fastPathMatchesReference())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
