// Bytes as an answer for tavo's indenter. Whatever the parser takes, the
// indenter takes too, and its output holds the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "middleware/shared/json.h"
#include "tavo/json_indent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out = tavo::cli::IndentJSON(text);
    auto parsed = tavo::ParseJSON(text);
    if (!parsed) return 0;
    if (out.empty()) __builtin_trap();
    auto again = tavo::ParseJSON(out);
    if (!again || *again != *parsed) __builtin_trap();
    return 0;
}
