#include "riggle/tests/store_cases.h"

#include <algorithm>
#include <random>

namespace riggle::testing {
namespace {

const std::string kV = "docker/network/v1.0/";

std::string BridgeConfig(const std::string& id, const std::string& name) {
    return R"({"AddressIPv4":"172.18.0.1/16","BridgeName":")" + name +
           R"(","DefaultBridge":false,"ID":")" + id + R"(","Internal":false})";
}

// A listing's output: the names in key order but docker0 and lxcbr0, then a
// newline.
std::string Output(const BucketSpec& libnetwork) {
    std::string line;
    bool first = true;
    for (auto it = libnetwork.entries.lower_bound(kBridgePrefix);
         it != libnetwork.entries.end() && it->first.starts_with(kBridgePrefix); ++it) {
        const std::string& v = it->second;
        const auto at = v.find("\"BridgeName\":\"");
        const std::string name = v.substr(at + 14, v.find('"', at + 14) - (at + 14));
        if (name == "docker0" || name == "lxcbr0") continue;
        if (!first) line += ' ';
        line += name;
        first = false;
    }
    return line + "\n";
}

// Three bridges, as a small host has them.
void SmallNetworkState(BucketSpec& ln) {
    PutNetwork(ln, "0e7f3c1a9b2d", "docker0");
    PutNetwork(ln, "1a2b3c4d5e6f", "br-1a2b");
    PutNetwork(ln, "7d8e9fa0b1c2", "lxcbr0");
}

GeneratedCase TornMetaCase(const std::string& name, int currentMeta, std::uint32_t pageSize) {
    // The newer commit added br-new, but its meta page was torn: the older
    // state is what the file holds.
    BucketSpec older, newer;
    SmallNetworkState(older.Sub("libnetwork"));
    SmallNetworkState(newer.Sub("libnetwork"));
    PutNetwork(newer.Sub("libnetwork"), "99aa00bb11cc", "br-new");
    WriterOptions o;
    o.pageSize = pageSize;
    o.currentMeta = currentMeta;
    o.tearCurrentMeta = true;
    return {name, WriteStore(newer, o, &older), Output(older.Sub("libnetwork"))};
}

GeneratedCase SubBucketCase() {
    // Sub-buckets inside the listed range, one inline and one with pages of
    // its own: their contents are not entries of libnetwork.
    BucketSpec root;
    BucketSpec& ln = root.Sub("libnetwork");
    SmallNetworkState(ln);
    ln.Sub(kBridgePrefix + std::string("nested-inline/"))
        .Put(kBridgePrefix + std::string("x/"), LayerValue(BridgeConfig("x", "br-hidden1")));
    BucketSpec& big = ln.Sub(kBridgePrefix + std::string("nested-paged/"));
    for (int i = 0; i < 40; ++i) {
        big.Put(kBridgePrefix + std::to_string(100 + i) + "/",
                LayerValue(BridgeConfig(std::to_string(i), "br-hidden" + std::to_string(100 + i))));
    }
    PutNetwork(ln, "ffee00000001", "br-last");
    return {"k-sub-buckets", WriteStore(root), Output(ln)};
}

GeneratedCase FreelistCase() {
    // 47 bridges were removed since the previous commit; the pages that held
    // them are free now and must not be listed.
    BucketSpec older, newer;
    SmallNetworkState(older.Sub("libnetwork"));
    SmallNetworkState(newer.Sub("libnetwork"));
    for (int i = 0; i < 47; ++i) {
        const std::string id = "dead" + std::to_string(1000 + i) + "beef";
        PutNetwork(older.Sub("libnetwork"), id, "br-gone" + std::to_string(i));
    }
    WriterOptions o;
    o.maxElements = 8;
    return {"j-freelist", WriteStore(newer, o, &older), Output(newer.Sub("libnetwork"))};
}

GeneratedCase EmptyPayloadCase() {
    // A "directory" entry at the prefix itself: its empty payload is not JSON.
    BucketSpec root;
    BucketSpec& ln = root.Sub("libnetwork");
    SmallNetworkState(ln);
    ln.Put(kBridgePrefix, LayerValue(""));
    return {"i2-empty-json", WriteStore(root), ""};
}

GeneratedCase OtherBucketsOnlyCase() {
    // No libnetwork bucket; bridge-prefixed keys elsewhere, and a plain entry
    // named like the bucket, are not listed.
    BucketSpec root;
    root.Put("libnetwork", LayerValue(BridgeConfig("p", "br-plain")));
    PutNetwork(root.Sub("docker"), "decoy0000001", "br-decoy");
    return {"m-no-bucket", WriteStore(root), "\n"};
}

}  // namespace

void PutNetwork(BucketSpec& ln, const std::string& id, const std::string& name) {
    const std::string eid = "e" + id;
    ln.Put(kV + "network/" + id + "/",
           LayerValue(R"({"driver":"bridge","id":")" + id + R"(","name":")" + name + R"("})"));
    ln.Put(kV + "endpoint_count/" + id + "/", LayerValue(R"({"Count":1,"ID":")" + id + R"("})"));
    ln.Put(kV + "endpoint/" + id + "/" + eid + "/", LayerValue(R"({"id":")" + eid + R"("})"));
    ln.Put(kV + "bridge-endpoint/" + eid + "/", LayerValue(R"({"BridgeName":"not-me"})"));
    ln.Put(kBridgePrefix + id + "/", LayerValue(BridgeConfig(id, name)));
}

GeneratedCase LargeCase(std::uint32_t pageSize) {
    // The engine's raw output is fixed by the standard, so every build makes
    // the same file.
    std::mt19937_64 rng(20240601);
    auto digits = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) s += "0123456789abcdef"[rng() % 16];
        return s;
    };
    BucketSpec root;
    BucketSpec& ln = root.Sub("libnetwork");
    ln.Put(kV + "endpoint_count/", LayerValue(""));  // the datastore's directory entry
    for (int i = 0; i < 3000; ++i) {
        const std::string id = digits(192);
        const std::string name = i == 17     ? "docker0"
                                 : i == 2017 ? "lxcbr0"
                                             : "br-" + id.substr(0, 12);
        if (i % 3 != 0) {
            ln.Put(kBridgePrefix + id + "/", LayerValue(BridgeConfig(id, name)));
            continue;
        }
        PutNetwork(ln, id, name);
        if (i % 60 == 0) {
            // Now and then a network with many labels: a value beyond a page.
            ln.Put(kV + "network/" + id + "/",
                   LayerValue(R"({"labels":")" + digits(pageSize + 700) + R"(","name":")" + name +
                              R"("})"));
        }
    }
    const std::string name =
        pageSize == 4096 ? "d-large" : "d-large-" + std::to_string(pageSize / 1024) + "k";
    WriterOptions o;
    o.pageSize = pageSize;
    o.currentMeta = 0;
    return {name, WriteStore(root, o), Output(ln)};
}

std::vector<GeneratedCase> GeneratedCases() {
    std::vector<GeneratedCase> cases;
    cases.push_back(LargeCase(4096));
    cases.push_back(LargeCase(16384));
    cases.push_back(TornMetaCase("l0-torn-meta", 0, 4096));
    cases.push_back(TornMetaCase("l1-torn-meta", 1, 4096));
    cases.push_back(TornMetaCase("l0-torn-meta-16k", 0, 16384));
    cases.push_back(SubBucketCase());
    cases.push_back(FreelistCase());
    cases.push_back(EmptyPayloadCase());
    cases.push_back(OtherBucketsOnlyCase());
    return cases;
}

}  // namespace riggle::testing
