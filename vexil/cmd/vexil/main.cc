// vexil: container-network configuration for the host. The host library and
// the log file are opened before the options are read, so even a request for
// help ends with status 1 when they are missing.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "libvexil/drivers/tarn/log_line.h"
#include "libvexil/drivers/tarn/wrapper.h"
#include "vexil_cli.h"

int main(int argc, char** argv) {
    if (auto started = vexil::tarn::Start(); !started) {
        std::cerr << vexil::tarn::LogTimestamp(std::time(nullptr)) << " " << started.error().message
                  << "\n";
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    return vexil::cli::Run(args, std::cerr);
}
