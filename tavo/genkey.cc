#include "tavo/genkey.h"

#include "middleware/client.h"
#include "middleware/config.h"
#include "middleware/shared/log.h"
#include "middleware/shared/strfmt.h"
#include "tavo/get.h"

namespace tavo::cli {

void genkeyCmd::flags(FlagSet& fs) { fs.Bool(&force_, {"f", "force"}, false, "overwrite key if exist"); }

Status genkeyCmd::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        WriteOut(Sprintf("usage: %s", usage()));
        return {};
    }
    auto cfg = LoadConfig();
    if (!cfg) return Fail(cfg.error());
    auto c = NewClient(*cfg, "");
    if (!c) return Fail(c.error());
    Jmap body = {{"method", "post"}, {"user", args[0]}, {"force", force_}};
    auto r = c->Post("certificates", body);
    if (!r) {
        log::Errorf("Invalid JSON data:%v", r.error());
        return Fail(r.error());
    }
    printOutput(r->Raw);
    return {};
}

}  // namespace tavo::cli
