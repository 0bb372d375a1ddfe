// Helpers shared by the daemon's handler tests: an answer rendered into
// memory, whole-file reads and writes, a private data folder and fast keys.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"
#include "middleware/shared/json.h"
#include "tavod/response.h"

namespace tavod::test {

// A response writer over strings.
class StringWriter : public ResponseWriter {
  public:
    void SetStatus(int code) override { status = code; }
    void SetHeader(std::string_view name, std::string_view value) override {
        headers[std::string(name)] = value;
    }
    Status Write(std::string_view bytes) override {
        body += bytes;
        return {};
    }
    Status Flush() override { return {}; }
    bool CanFlush() const override { return true; }

    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct Answer {
    int status;
    Json json;  // the decoded body
};

// Renders `r` and decodes its body; a render that fails or a body that is
// not JSON fails the running test (the answer then holds a null body).
Answer Render(const ResponsePtr& r);

// The bytes of a file, empty when it cannot be read.
std::string Slurp(const std::string& path);
// Replaces a file's content with `text`.
void Spit(const std::string& path, const std::string& text);

// The process log goes to the file `path` while the object lives, then back to
// standard error. The file is the caller's to remove.
class LogCapture {
  public:
    explicit LogCapture(std::string path);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // What has been logged since the start or the last Clear.
    std::string Text() const;
    void Clear();

  private:
    std::string path_;
    int fd_ = -1;
};

// Makes a folder "/tmp/<prefix>-XXXXXX" and points TAVO_DIR and the
// configuration at it; empty on failure. The caller removes it.
std::string MakeTavoDir(std::string_view prefix);

// A self-signed pair for "localhost" with 1024-bit keys: the real 4096 bits
// take seconds, and nothing under test depends on the length.
tavo::Status GenFastPair(const std::string& cert_path, const std::string& key_path);

}  // namespace tavod::test
