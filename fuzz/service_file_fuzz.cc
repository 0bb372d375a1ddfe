// Bytes as a service file, and as an ExecStart line. Words split from a line
// and quoted back split to the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavod/service_config.h"
#include "tavod/shell_words.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string Quote(const std::string& w) {
    std::string q = "'";
    for (char c : w) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

void Words(std::string_view line) {
    auto words = tavod::SplitShellWords(line);
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + Quote(w);
    Check(tavod::SplitShellWords(joined) == words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto cfg = tavod::ParseServiceConfig(text)) Words(cfg->ExecStart);
    Words(text);
    return 0;
}
