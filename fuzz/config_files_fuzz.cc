// Bytes as the configuration file (YAML) and as a profile file (JSON).
#include <cstddef>
#include <cstdint>
#include <string>

#include "middleware/config.h"
#include "middleware/shared/json.h"
#include "tavod/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)tavo::DecodeConfigText(text);
    if (auto profile = tavod::decodeUserProfile(text)) {
        // What the daemon would write back reads as the same profile.
        tavo::Json o = tavo::Json::object();
        for (const auto& [k, v] : *profile) o[k] = v;
        auto again = tavod::decodeUserProfile(tavo::EncodeJSON(o));
        if (!again || *again != *profile) __builtin_trap();
    }
    return 0;
}
