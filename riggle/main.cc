// riggle: prints the names of the bridges recorded in Docker's network store.
//
// Exit status: 0 whatever the command-line framework reports (usage errors are
// shown with the help); 1 when the store cannot be opened or listed, with the
// reason on standard error and nothing on standard output.
#include <iostream>
#include <string>
#include <vector>

#include "riggle/commands.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const riggle::cli::App app = riggle::MakeApp(args.empty() ? std::string() : args.front());
    const auto status = app.Run(args, std::cout, std::cerr);
    std::cout.flush();
    if (!status && !riggle::cli::IsUsageError(status.error())) {
        std::cerr << status.error().message << '\n';
        return 1;
    }
    return 0;
}
