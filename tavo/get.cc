/*
 * Implements the message commands and their shared helpers. Each command loads the default client,
 * turns its words into a body, sends it and prints the raw answer through formatOutput, returning
 * any failure instead. Exchange failures pass through exchangeFailed, which logs them before
 * returning them.
 */
#include "tavo/get.h"

#include "middleware/client.h"
#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "tavo/json_indent.h"

namespace tavo::cli {

Json prepareJsonObject(const std::vector<std::string>& words) {
    if (words.empty()) return nullptr;
    std::string joined;
    // Words are joined with nothing between them, so {"a": and 1} together parse as {"a":1}.
    for (const auto& w : words) joined += w;
    if (auto doc = ParseJSON(joined)) return *doc;
    Json obj = Json::object();
    // Splits on the first '=' only, so a=1=2 gives key a with "1=2", and a repeated key keeps its
    // last value.
    for (const auto& w : words) {
        auto eq = w.find('=');
        if (eq == std::string::npos)
            obj[w] = "";
        else
            obj[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return obj;
}

std::string formatOutput(std::string_view text, std::string_view format) {
    std::string out = format == "indent-json" ? IndentJSON(text) : std::string(text);
    // The check is on the input text; IndentJSON keeps trailing white space, so an answer already
    // ending in a line break gets no second one.
    if (text.empty() || text.back() != '\n') out += '\n';
    return out;
}

void printOutput(std::string_view text) {
    WriteOut(formatOutput(text, OutputFormat()));
}

Result<Client> defaultClient() {
    auto cfg = LoadConfig();
    if (!cfg) return Fail(cfg.error());
    return NewClient(*cfg, "");
}

std::unexpected<Error> exchangeFailed(const Error& e) {
    log::Errorf("Invalid JSON data:%v", e);
    return Fail(e);
}

std::string messageCmd::usage() const {
    std::string upper = method_;
    // Shifts each character by the case offset, which is right only for lower-case letters, as the
    // subclasses pass them: "get" becomes "GET".
    for (auto& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    return upper + " method to URI\n\n  tavo " + method_ + " {URI} {JSON Object}\n";
}

Status messageCmd::run(const std::vector<std::string>& args) {
    if (args.empty()) return Fail(errWrongArgs());
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    Jmap body = {
        {"method", method_},
        {"uri", args[0]},
        {"data", prepareJsonObject(std::vector<std::string>(args.begin() + 1, args.end()))}};
    Result<Response> r;
    // Any method other than get, post or put is sent as a delete.
    if (method_ == "get")
        r = c->Get("", body);
    else if (method_ == "post")
        r = c->Post("", body);
    else if (method_ == "put")
        r = c->Put("", body);
    else
        r = c->Delete("", body);
    if (!r) return exchangeFailed(r.error());
    printOutput(r->Raw);
    return {};
}

Status subscribeCmd::run(const std::vector<std::string>& args) {
    if (args.empty()) return Fail(errWrongArgs());
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    Jmap body = {{"method", "subscribe"}, {"uri", args[0]}};
    auto q = c->Subscribe("", body);
    if (!q) return exchangeFailed(q.error());
    // An empty line (the end of an error answer) or the end of the stream ends
    // the command.
    while (auto line = (*q)->Recv()) {
        if (line->empty()) break;
        printOutput(*line);
    }
    return {};
}

}  // namespace tavo::cli
