/*
 * Checks which keys UpdateBridgeConf sets and that it keeps the keys it does not know.
 */
#include "bridge_conf.h"

#include <gtest/gtest.h>

#include "json_text.h"

namespace vexil::tarn {
namespace {

// The record starts as DHCP with extra keys mtu, stp and a nested custom object, all of which must
// come through untouched.
TEST(UpdateBridgeConf, SetsStaticAddressingAndKeepsUnknownKeys) {
    auto conf = nlohmann::json::parse(
        R"({"vswitch_name":"br1","mtu":1500,"stp":false,"ip4_type":"DHCP","custom":{"a":[1]}})");
    UpdateBridgeConf(conf, "br1", "10.0.3.1", "255.255.255.0", "10.0.3.254", false);
    // EncodeJSON sorts keys by byte order, so the expected text is sorted; ip4_type changes from
    // DHCP to STATIC.
    EXPECT_EQ(EncodeJSON(conf),
              R"({"custom":{"a":[1]},"default_gateway":"10.0.3.254","ip":"10.0.3.1",)"
              R"("ip4_type":"STATIC","ip6_type":"DISABLED","iptables_forward":"1","mtu":1500,)"
              R"("stp":false,"subnet_mask":"255.255.255.0","vswitch_name":"br1"})");
}

TEST(UpdateBridgeConf, DisplayFlagSetsDisplayName) {
    auto shown = nlohmann::json::object();
    UpdateBridgeConf(shown, "br1", "a", "m", "g", true);
    EXPECT_EQ(shown["display_name"], "Container Network (br1)");

    // With display false an existing display_name is left as it was rather than removed.
    auto hidden = nlohmann::json::parse(R"({"display_name":"old"})");
    UpdateBridgeConf(hidden, "br1", "a", "m", "g", false);
    EXPECT_EQ(hidden["display_name"], "old");
}

}  // namespace
}  // namespace vexil::tarn
