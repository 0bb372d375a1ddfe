#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vexil::tarn {

// Makes a bridge configuration a static vswitch with the given addressing;
// keys it does not set are left as they were.
nlohmann::json& UpdateBridgeConf(nlohmann::json& conf, const std::string& bridge,
                                 const std::string& addr, const std::string& mask,
                                 const std::string& gateway, bool display);

}  // namespace vexil::tarn
