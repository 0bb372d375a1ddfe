// Error policy of vexil: every failure an operation can meet (a refused
// request, a library status, a failed kwint run) is the tree's error value,
// made by VexilError so that it reads "Cannot configure network by vexil:
// <reason>", and travels back to the command line, which logs it and picks
// exit status 1. Only the C bridge ends the process itself (missing library,
// symbol or log).
#pragma once

#include <string>
#include <utility>

#include "middleware/shared/error.h"

namespace vexil::tarn {

struct VexilError : tavo::Error {
    explicit VexilError(std::string reason)
        : tavo::Error("Cannot configure network by vexil: " + std::move(reason)) {}
    // The whole text, prefix included.
    const std::string& Error() const { return message; }
};

}  // namespace vexil::tarn
