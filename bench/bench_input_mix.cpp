// Throughput of InputMix at the back end's shape: stereo at 48 kHz, each input delivering 40 ms
// fragments, the clock advancing by the same, for 1 and 5 inputs. items_per_second counts mixed
// sample frames handed out; real time is 48000 of them a second.
#include "hardware/pulse/InputMix.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace quillcast::pulse;

namespace {

constexpr std::size_t kChannels = 2;
constexpr std::size_t kFragment = 1920;  // 40 ms at 48 kHz
constexpr InputMix::Layout kLayout{kChannels, 16, 120 * kFragment, 50 * kFragment, 4 * kFragment};

void mixInputs(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> fragment(kFragment * kChannels);
    for (float& value : fragment)
        value = sample(random);
    float sink = 0;
    InputMix mix(
        kLayout,
        [](void* context, const float* samples, std::size_t frames) {
            *static_cast<float*>(context) += samples[0] + samples[frames * kChannels - 1];
        },
        &sink);
    std::vector<InputMix::Slot> slots;
    for (std::size_t i = 0; i < count; ++i)
        slots.push_back(mix.join());
    for (auto _ : state) {
        for (InputMix::Slot slot : slots)
            mix.write(slot, fragment.data(), kFragment);
        mix.advance(kFragment);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(std::int64_t(mix.position()));
    state.counters["inputs"] = double(count);
}

BENCHMARK(mixInputs)->Arg(1)->Arg(5);

}  // namespace

BENCHMARK_MAIN();
