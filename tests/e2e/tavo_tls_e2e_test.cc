// tavo over TLS against the real daemon, with a key pair made by `tavo genkey`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace e2e {
namespace {

TEST(TavoTls, GenkeyPairReachesTheDaemonAndThePinnedCertificateIsChecked) {
    if (std::string(kTavo).find('/') == std::string::npos)
        GTEST_SKIP() << "tavo is not part of this build";
    Daemon d;
    d.AddService("echo", std::string(kTestSvc) + " echo");
    ASSERT_TRUE(d.Start()) << d.Log();
    std::vector<std::string> env = {"TAVO_DIR=" + d.dir, "TAVO_FORMAT=json"};

    // Over the unix socket, as the administrator: a pair for the current user.
    WriteFile(d.dir + "/tavo.conf", "remotes:\n  local:\n    addr: \"unix:" + d.Sock() + "\"\n");
    const std::string me = "root";  // the tests run as root
    auto gen = RunCmd({kTavo, "genkey", me}, env, 120);
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_NE(gen.out.find("\"user\":\"root\""), std::string::npos) << gen.out;
    auto again = RunCmd({kTavo, "genkey", me}, env);
    EXPECT_EQ(again.status, 0);  // the daemon's 409 is printed, not an error of tavo
    EXPECT_NE(again.out.find("\"code\":409"), std::string::npos) << again.out;

    // The default remote now over TLS: the client presents user-root and pins server.crt.
    WriteFile(d.dir + "/tavo.conf",
              "remotes:\n  local:\n    addr: \"127.0.0.1:" + std::to_string(d.port) + "\"\n");
    auto get = RunCmd({kTavo, "get", "echo/x"}, env);
    ASSERT_EQ(get.status, 0) << get.err;
    auto j = nlohmann::json::parse(get.out);
    EXPECT_EQ(j["result"]["user"], "root");
    auto svc = RunCmd({kTavo, "service", "list"}, env);  // not an administrator: 403, no rows
    EXPECT_EQ(svc.status, 0);
    EXPECT_EQ(svc.out.find("echo"), std::string::npos) << svc.out;

    // A daemon whose certificate differs from the pinned one fails the handshake.
    CopyTestPair(d.dir + "/keys/server.crt", d.dir + "/other.key", "impostor");
    auto bad = RunCmd({kTavo, "get", "echo/x"}, env);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("error: "), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace e2e
