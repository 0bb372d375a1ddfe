#include "tavod/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "middleware/config.h"
#include "middleware/shared/keypair.h"

namespace tavod::test {

Answer Render(const ResponsePtr& r) {
    StringWriter w;
    EXPECT_TRUE(r->Render(w));
    auto doc = tavo::ParseJSON(w.body);
    EXPECT_TRUE(doc) << w.body;
    return {w.status, doc ? *doc : Json()};
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string MakeTavoDir(std::string_view prefix) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    ::setenv("TAVO_DIR", tmpl.c_str(), 1);
    tavo::ResetConfigForTest();
    return tmpl;
}

tavo::Status GenFastPair(const std::string& cert_path, const std::string& key_path) {
    return tavo::GenCertWithBits(cert_path, key_path, 1024, "localhost");
}

}  // namespace tavod::test
