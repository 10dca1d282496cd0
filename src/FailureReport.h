// The failure codes of the process, each with what it means in one table, and the report line
// that carries one of them to the parent on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillcast::failure {

// Raised by start with the status of the failing call (or -1 where no call failed).
inline constexpr char defaultOutput[] = "default_output";
inline constexpr char outputUID[] = "output_uid";
inline constexpr char missingOutputUID[] = "missing_output_uid";
inline constexpr char createTap[] = "create_tap";
inline constexpr char tapFormat[] = "tap_format";
inline constexpr char unsupportedFormat[] = "unsupported_format";
inline constexpr char createAggregate[] = "create_aggregate";
inline constexpr char createIO[] = "create_io";
inline constexpr char startIO[] = "start_io";
inline constexpr char watchOutput[] = "watch_output";
inline constexpr char watchFormat[] = "watch_format";
// Reported while running, without a status.
inline constexpr char deviceChanged[] = "device_changed";
inline constexpr char outputClosed[] = "output_closed";
// start threw something other than a CaptureFailure.
inline constexpr char captureFailed[] = "capture_failed";

// Every code, beside what it means to someone watching capture run (quillcast-inspect --report).
// The table is written once, in tests/vectors/failure-codes.json, which the clients read too;
// scripts/gen-failure-codes.py makes FailureCodes.inc from it.
struct Meaning {
    std::string_view code;
    const char* sentence;
};
inline constexpr Meaning kMeanings[] = {
#include "FailureCodes.inc"
};

// The sentence for a code, or nullptr for one that is not in the table.
const char* meaning(std::string_view code);

// A compact JSON object: "type", "code" and, when given, "status". No trailing newline.
std::string reportJSON(std::string_view code, std::optional<std::int32_t> status);

}  // namespace quillcast::failure
