// The bus message and its line form on a service's pipes.
//
// A request line has exactly six keys in this order, all present:
//   {"id":7,"user":"admin","method":"GET","uri":"echo/x","event":"","data":null}\n
// A service's line is read leniently: keys match without regard to case,
// unknown keys are ignored, "id" must be an unsigned integer and user, method,
// uri and event must be texts where present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "middleware/shared/error.h"
#include "middleware/shared/json.h"

namespace tavod {

struct Message {
    std::uint64_t Id = 0;
    std::string User;
    std::string Method;
    std::string Uri;
    std::string Event;
    tavo::Json Data;  // null when absent
};

// Compact, fixed key order, no line end.
std::string EncodeMessage(const Message& m);
tavo::Result<Message> DecodeMessage(std::string_view text);
// Decodes an already parsed JSON value (a client's request body).
tavo::Result<Message> MessageFromJSON(const tavo::Json& j);

}  // namespace tavod
