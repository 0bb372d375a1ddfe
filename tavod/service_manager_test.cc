#include "tavod/service_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>

#include "tavod/service_config.h"
#include "tavod/test_support.h"

namespace tavod {
namespace {

namespace fs = std::filesystem;

// A reload over a private services folder, with the log captured in a file.
class ServiceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::MakeTavoDir("tavo-manager");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ + "/services");
        log_.emplace(dir_ + "/log");
    }
    void TearDown() override {
        log_.reset();
        fs::remove_all(dir_);
    }

    std::string dir_;
    std::optional<test::LogCapture> log_;
};

// An invalid service file was logged with one generic text whatever was
// wrong with it; the fixed text stays and the reader's own error follows.
TEST_F(ServiceManagerTest, InvalidFileLogsItsCauseAfterTheFixedText) {
    struct Case {
        const char* file;
        const char* content;  // nullptr: a folder of that name
        const char* cause;    // part of the reader's error
    };
    const Case cases[] = {
        {"bad-line.service", "[Service]\nExecStart\n", "line 2"},
        {"unknown-section.service", "[Nowhere]\n", "line 1"},
        {"folder.service", nullptr, "is a directory"},
    };
    for (const auto& c : cases) {
        const std::string path = dir_ + "/services/" + c.file;
        if (c.content)
            test::Spit(path, c.content);
        else
            fs::create_directory(path);
    }

    boost::asio::io_context loop;
    serviceManager manager(loop.get_executor());
    bool done = false;
    manager.Reload([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(manager.All().empty());

    // The log quotes its messages; the reader's errors quote key names.
    std::string log = log_->Text();
    for (size_t at = 0; (at = log.find("\\\"", at)) != std::string::npos; ++at) log.erase(at, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_ + "/services/" + c.file;
        auto read = ReadServiceConfig(path);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(c.cause), std::string::npos) << read.error().message;
        const size_t fixed = log.find("msg=\"No service name found in " + path + "\"");
        ASSERT_NE(fixed, std::string::npos) << log;
        const size_t cause = log.find("Service file skipped: " + read.error().message, fixed);
        EXPECT_NE(cause, std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tavod
