/*
 * Builds the command-line application: one switch, the single bridge-listing command, and a
 * message for unknown commands. The `before` hook runs first and sets the store directory from the
 * install directory and the switch. The command then reads that directory, so it depends on the
 * hook having run.
 */
#include "riggle/commands.h"

#include <memory>

#include "middleware/shared/quote.h"
#include "riggle/cmd/bridge_list.h"
#include "riggle/install_dir.h"

namespace riggle {

cli::App MakeApp(const std::string& argv0) {
    // Shared by both lambdas, so the value the hook writes is the one the command action reads.
    auto storeDir = std::make_shared<std::string>();

    cli::App app;
    app.name = "riggle";
    app.usage = "list the Linux bridges of Docker's bridge networks";
    app.version = "0.1";
    app.authors = {{"Harbela developers", ""}};
    app.flags = {{"system-docker", {}, "using system-docker"}};
    app.before = [storeDir, argv0](const cli::Context& ctx) -> cli::Status {
        const auto cwd = WorkingDir();
        if (!cwd) return cli::ActionFailed("cannot find the working directory");
        *storeDir = StoreDir(InstallDir(argv0, *cwd), ctx.Bool("system-docker"));
        return {};
    };
    app.commands = {{
        "briding-devices",
        {},
        "list bridging device's name",
        "",
        [storeDir](const cli::Context& ctx) -> cli::Status {
            if (auto s = cmd::BridgeList(*storeDir, ctx.out()); !s) {
                return cli::ActionFailed(s.error().message);
            }
            return {};
        },
    }};
    app.commandNotFound = [](const cli::Context& ctx, std::string_view word) {
        // An unknown command word is reported on the normal output, quoted, and no error status is
        // returned.
        ctx.out() << ctx.app().name << ": command " << tavo::QuoteUtf8(word) << " not found.\n";
    };
    return app;
}

}  // namespace riggle
