/*
 * Sends the daemon a post to its certificates route naming one user and whether to overwrite an
 * existing key, then prints the raw answer.
 */
#include "tavo/genkey.h"

#include "middleware/shared/strfmt.h"
#include "tavo/get.h"

namespace tavo::cli {

void genkeyCmd::flags(FlagSet& fs) {
    fs.Bool(&force_, {"f", "force"}, false, "overwrite key if exist");
}

Status genkeyCmd::run(const std::vector<std::string>& args) {
    // Any other argument count prints the usage and still returns success.
    if (args.size() != 1) {
        WriteOut(Sprintf("usage: %s", usage()));
        return {};
    }
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    Jmap body = {{"method", "post"}, {"user", args[0]}, {"force", force_}};
    auto r = c->Post("certificates", body);
    if (!r) return exchangeFailed(r.error());
    printOutput(r->Raw);
    return {};
}

}  // namespace tavo::cli
