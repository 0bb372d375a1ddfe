#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace vexil::tarn {

// Prefix length of a dotted-quad mask as decimal text; "0" for anything that
// is not an IPv4 mask made of one run of ones followed by zeros.
std::string ToMaskBits(std::string_view mask);

// Qualified name of the calling wrapper, e.g.
// "vexil/libvexil/drivers/tarn.SetBridgeUp", for error messages.
std::string funcName(std::source_location loc = std::source_location::current());

// The unqualified function name inside a compiler's pretty function text.
std::string bareFunctionName(std::string_view pretty);

// A library status as signed hex with a "0x" prefix: -4110 -> "-0x100e".
std::string SignedHex(int status);

// Drops one trailing newline, if any.
std::string trimOneNewline(std::string text);

}  // namespace vexil::tarn
