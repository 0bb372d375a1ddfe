// tavo: the command-line client of the tavod message bus.
#include <string>
#include <vector>

#include "tavo/app.h"

int main(int argc, char** argv) {
    return tavo::cli::Main(std::vector<std::string>(argv, argv + argc));
}
