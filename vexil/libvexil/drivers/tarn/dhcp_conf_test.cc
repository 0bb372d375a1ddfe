/*
 * Checks DHCPConf's encoded key order and defaults, and how stored records are read or refused.
 */
#include "dhcp_conf.h"

#include <gtest/gtest.h>

namespace vexil::tarn {
namespace {

// An empty secondary DNS is still written as an empty string; status and lease come from
// NewDHCPdConf's defaults.
TEST(DHCPConf, EncodesNineKeysInFieldOrderKeepingEmptySecondary) {
    auto conf =
        NewDHCPdConf("br1", "10.0.3.2", "10.0.3.254", "255.255.255.0", "10.0.3.1", "", "10.0.3.1");
    EXPECT_EQ(EncodeDHCPConf(conf),
              R"({"ifname":"br1","dhcp_ip_range_s":"10.0.3.2","dhcp_ip_range_e":"10.0.3.254",)"
              R"("dhcp_mask":"255.255.255.0","dhcp_status":"enable","max_lease_time":"43200",)"
              R"("DNS_primary":"10.0.3.1","DNS_secondary":"","option_routers":"10.0.3.1"})");
}

TEST(DHCPConf, ReadsStoredRecordDroppingUnknownKeys) {
    // IFNAME matches ifname by letter case, extra is ignored, and the null DNS_secondary and the
    // absent range start stay empty.
    auto stored = nlohmann::json::parse(
        R"({"IFNAME":"br1","dhcp_status":"enable","extra":"x","DNS_secondary":null,"max_lease_time":"60"})");
    auto conf = DHCPConfFromJSON(stored);
    ASSERT_TRUE(conf.has_value());
    EXPECT_EQ(conf->IfName, "br1");
    EXPECT_EQ(conf->DHCPStatus, "enable");
    EXPECT_EQ(conf->MaxLeaseTime, "60");
    EXPECT_EQ(conf->DNSSnd, "");
    EXPECT_EQ(conf->IPStart, "");
}

// An array and a numeric mask are both refused.
TEST(DHCPConf, RefusesNonObjectAndNonTextValues) {
    EXPECT_FALSE(DHCPConfFromJSON(nlohmann::json::parse("[1]")).has_value());
    EXPECT_FALSE(DHCPConfFromJSON(nlohmann::json::parse(R"({"dhcp_mask":24})")).has_value());
}

}  // namespace
}  // namespace vexil::tarn
