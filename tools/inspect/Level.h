// Levels of the audio that arrived, as the live line and the summary show them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quillcast::inspect {

inline std::string dbfs(double amplitude) {
    if (!(amplitude > 0))
        return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 20 * std::log10(amplitude));
    return text;
}

// Sum of squares and peak of the finite samples seen; a corrupt stream may carry NaN or infinity.
struct Level {
    double sumOfSquares = 0;
    double peak = 0;
    std::uint64_t count = 0;

    void add(float sample) {
        if (!std::isfinite(sample))
            return;
        const double x = sample;
        sumOfSquares += x * x;
        peak = std::max(peak, std::fabs(x));
        ++count;
    }
    double rms() const { return count ? std::sqrt(sumOfSquares / double(count)) : 0; }
};

}  // namespace quillcast::inspect
