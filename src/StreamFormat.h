// The PCM frame stream on standard output, in numbers. The writer, the decoder, the capture
// object and the inspector take them from here; tests keep their own literals as the check.
//
//   offset 0   "QCAP"
//          4   sample rate, Hz (u32, little-endian), the same in every frame
//          8   sample count (u32), 1 to kMaxChunkFrames
//         12   sequence number (u32), one per chunk, dropped or not, wrapping
//         16   the mono float32 samples
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillcast {

inline constexpr char kFrameMagic[4] = {'Q', 'C', 'A', 'P'};
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kMaxChunkFrames = 8192;
inline constexpr std::size_t kMaxPCMFrameBytes = kFrameHeaderBytes + 4 * kMaxChunkFrames;
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;

}  // namespace quillcast
