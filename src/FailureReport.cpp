/*
 * Turns a failure code into its sentence and into the one-line JSON report. The codes exist twice,
 * as named constants and as table entries, and a compile-time check compares the two in order, so
 * a change to one without the other stops the build.
 */
#include "FailureReport.h"

#include <iterator>

namespace quillcast::failure {
namespace {

// The names of FailureReport.h stand for the generated table's entries, in its order.
constexpr const char* kNamed[] = {defaultOutput,     outputUID,       missingOutputUID, createTap,    tapFormat,
                                  unsupportedFormat, createAggregate, createIO,         startIO,      watchOutput,
                                  watchFormat,       deviceChanged,   outputClosed,     captureFailed};
// The sizes are compared first, so the loop cannot index past the shorter array.
constexpr bool namesMatchTable() {
    if (std::size(kNamed) != std::size(kMeanings))
        return false;
    for (std::size_t i = 0; i < std::size(kNamed); ++i)
        if (kMeanings[i].code != std::string_view(kNamed[i]))
            return false;
    return true;
}
static_assert(namesMatchTable(), "FailureCodes.inc does not match the names in FailureReport.h");

void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace

const char* meaning(std::string_view code) {
    for (const auto& entry : kMeanings)
        if (code == entry.code)
            return entry.sentence;
    return nullptr;
}

// Code create_tap with status -1 gives {"type":"error","code":"create_tap","status":-1}; the code
// need not be in the table.
std::string reportJSON(std::string_view code, std::optional<std::int32_t> status) {
    std::string json = "{\"type\":\"error\",\"code\":";
    appendJSONString(json, code);
    if (status) {
        json += ",\"status\":";
        json += std::to_string(*status);
    }
    json += '}';
    return json;
}

}  // namespace quillcast::failure
