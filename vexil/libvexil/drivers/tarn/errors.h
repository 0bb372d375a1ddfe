// Error policy of vexil: every failure an operation can meet (a refused
// request, a library status, a failed kwint run) is a VexilError value that
// travels back to the command line, which logs it and picks exit status 1.
// Only the C bridge ends the process itself (missing library, symbol or log).
#pragma once

#include <string>
#include <utility>

namespace vexil::tarn {

struct VexilError {
  std::string message;

  explicit VexilError(std::string msg) : message(std::move(msg)) {}
  std::string Error() const { return "Cannot configure network by vexil: " + message; }
};

}  // namespace vexil::tarn
