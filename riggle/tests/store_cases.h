// Store files built by the test writer for cases the committed fixtures do
// not cover: a large multi-level tree (8 MB and more, too big to commit), torn
// metas, sub-buckets, a long freelist of stale entries, an empty payload at the
// listed prefix. Each comes with the output `riggle briding-devices` must give.
#pragma once

#include <string>
#include <vector>

#include "riggle/tests/store_writer.h"

namespace riggle::testing {

inline constexpr const char* kBridgePrefix = "docker/network/v1.0/bridge/";

struct GeneratedCase {
    std::string name;
    WrittenStore store;
    std::string expected;  // standard output; empty: the listing fails, nothing is printed
};

// Puts a bridge network the way Docker records one: its bridge entry (JSON
// whose "BridgeName" is `name`) and the network's other entries around it.
void PutNetwork(BucketSpec& libnetwork, const std::string& id, const std::string& name);

// 3000 bridge networks (docker0 and lxcbr0 among them) with 192-digit ids and
// their network, endpoint, endpoint-count and bridge-endpoint entries, some
// with values large enough for overflow pages: a tree of several branch levels.
GeneratedCase LargeCase(std::uint32_t pageSize);

// Every generated case, the large ones included.
std::vector<GeneratedCase> GeneratedCases();

}  // namespace riggle::testing
