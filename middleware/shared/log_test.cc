/*
 * Checks the line format against a fixed time text, then checks end to end, through a pipe set as
 * the output descriptor, that a Debug call is dropped at Info level and that a hook's added field
 * reaches the written line.
 */
#include "middleware/shared/log.h"

#include <gtest/gtest.h>

namespace tavo::log {
namespace {

TEST(Log, FormatEntry) {
    Entry e{
        Level::Warning, "Error reading a cert: x: y\n", {{"z", "plain"}, {"a", "has space"}}, {}};
    // Field a sorts before z, the space forces quotes on its value, and the message loses its
    // trailing newline.
    EXPECT_EQ(
        FormatEntry(e, "T"),
        "time=\"T\" level=warning msg=\"Error reading a cert: x: y\" a=\"has space\" z=plain");
}

TEST(Log, LevelsFilterAndHooksAddFields) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SetOutputFd(fds[1]);
    SetLevel(Level::Info);
    Debugf("hidden %d", 1);
    AddHook(Level::Debug, [](Entry& en) { en.fields.push_back({"hooked", "yes"}); });
    Infof("shown %d", 2);
    SetOutputFd(-1);
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    std::string out(buf, n > 0 ? n : 0);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("level=info msg=\"shown 2\" hooked=yes\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo::log
