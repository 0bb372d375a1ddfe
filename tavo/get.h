// The commands that send one bus message to the daemon's root route (get,
// post, put, delete, subscribe) and the two routines every command shares:
// turning words into the message's data, and printing an answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "middleware/client.h"
#include "middleware/shared/json.h"
#include "tavo/command.h"

namespace tavo::cli {

// The words joined as one JSON value if they read as one; otherwise an object
// of texts from "key=value" words (a word without "=" is a key with ""). No
// words give null.
Json prepareJsonObject(const std::vector<std::string>& words);

// The answer or subscription line as the output format wants it, on standard
// output, ending in a line break.
void printOutput(std::string_view text);
// What printOutput writes (kept apart so it can be tested without descriptors).
std::string formatOutput(std::string_view text, std::string_view format);

// A client of the default remote of the configuration.
Result<Client> defaultClient();

// A failed exchange with the daemon: logged at error level as "Invalid JSON
// data:" and the error, which tavo's users have always seen before the
// entry's "error: ..." line, and returned for the entry to print. The one
// place that pairs the two.
std::unexpected<Error> exchangeFailed(const Error& e);

// One bus message with a method and a URI and data from the words after it.
class messageCmd : public Command {
  public:
    explicit messageCmd(std::string method) : method_(std::move(method)) {}
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override;

  private:
    std::string method_;  // lower case, as sent
};

class getCmd : public messageCmd {
  public:
    getCmd() : messageCmd("get") {}
};
class postCmd : public messageCmd {
  public:
    postCmd() : messageCmd("post") {}
};
class putCmd : public messageCmd {
  public:
    putCmd() : messageCmd("put") {}
};
class deleteCmd : public messageCmd {
  public:
    deleteCmd() : messageCmd("delete") {}
};

class subscribeCmd : public Command {
  public:
    Status run(const std::vector<std::string>& args) override;
    std::string usage() const override {
        return "SUBSCRIBE method to URI\n\n  tavo subscribe {URI} {JSON Object}\n";
    }
};

}  // namespace tavo::cli
