// Prints the failure report JSON for the code read from standard input (all of it, any bytes)
// and the status given as the one optional argument, so a real JSON parser can check escaping.
#include "FailureReport.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    const std::string code{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::optional<std::int32_t> status;
    if (argc > 1)
        status = static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10));
    const std::string json = quillcast::failure::reportJSON(code, status);
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
}
