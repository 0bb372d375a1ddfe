/*
 * Implements the version command, which prints kVersion and a newline and fails if given any
 * argument.
 */
#include "tavo/version.h"

namespace tavo::cli {

Status versionCmd::run(const std::vector<std::string>& args) {
    if (!args.empty()) return Fail(errWrongArgs());
    WriteOut(std::string(kVersion) + "\n");
    return {};
}

}  // namespace tavo::cli
