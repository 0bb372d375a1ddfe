/*
 * Implements the profile command over the daemon's "profile/<key>" resource. With no arguments it
 * prints usage and succeeds. -d deletes the key, one argument or -r reads it, and a key with a
 * value writes it.
 */
#include "tavo/profile.h"

#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "tavo/get.h"

namespace tavo::cli {

void profileCmd::flags(FlagSet& fs) {
    fs.Bool(&delete_, {"d", "delete"}, false, "delete key");
    fs.Bool(&recursive_, {"r", "recursive"}, false, "Recursively list key");
}

Status profileCmd::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        WriteOut(Sprintf("usage: %s", usage()));
        return {};
    }
    auto c = defaultClient();
    if (!c) return Fail(c.error());
    const std::string path = "profile/" + args[0];

    if (delete_) {
        auto r = c->Delete(path, Jmap::object());
        if (!r) return exchangeFailed(r.error());
        printOutput(r->Raw);
        return {};
    }
    // With -r, a second argument is ignored and the key is read recursively.
    if (args.size() == 1 || recursive_) {
        // The recursive query parameter is always sent, as 1 or 0.
        auto r = c->Get(path + "?recursive=" + (recursive_ ? "1" : "0"), Jmap::object());
        if (!r) return exchangeFailed(r.error());
        // A non-200 answer is logged, and the command still returns success.
        if (r->Code != 200) {
            log::Errorf("Wrong data:%s", r->Raw);
            return {};
        }
        printOutput(r->Raw);
        return {};
    }
    // Change the entry; a 404 means it does not exist yet, so add it.
    auto r = c->PutPure(path, args[1]);
    if (!r) return exchangeFailed(r.error());
    // Only a 404 leads to the POST. The POST's answer then replaces the PUT's and is the one
    // printed.
    if (r->Code == 404) {
        r = c->PostPure(path, args[1]);
        if (!r) return exchangeFailed(r.error());
    }
    printOutput(r->Raw);
    return {};
}

}  // namespace tavo::cli
