/*
 * Test helpers that run a response through an in-memory writer, read and write whole files, send
 * the process log to a file, and give a test a fresh temporary TAVO_DIR with the configuration
 * reset to it.
 */
#include "tavod/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "middleware/config.h"
#include "middleware/shared/keypair.h"
#include "middleware/shared/log.h"

namespace tavod::test {

Answer Render(const ResponsePtr& r) {
    StringWriter w;
    EXPECT_TRUE(r->Render(w));
    auto doc = tavo::ParseJSON(w.body);
    EXPECT_TRUE(doc) << w.body;
    // A body that is not JSON yields a default Json, so the caller still gets the status.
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

LogCapture::LogCapture(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0) << path_;
    tavo::log::SetOutputFd(fd_);
}

LogCapture::~LogCapture() {
    // Logging is pointed away before the descriptor closes, so no log line goes to a closed or
    // reused descriptor number.
    tavo::log::SetOutputFd(-1);
    if (fd_ >= 0) ::close(fd_);
}

std::string LogCapture::Text() const {
    return Slurp(path_);
}

void LogCapture::Clear() {
    // The offset is reset too; without it the next write would land at the old end and leave a
    // zero-filled gap.
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    ::lseek(fd_, 0, SEEK_SET);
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
