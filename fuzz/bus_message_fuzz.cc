// Bytes as one line from a service: parsed, decoded as a bus message, filtered
// into a client's answer and encoded. Every encoding must decode to the value
// it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "middleware/shared/json.h"
#include "tavod/message.h"
#include "tavod/response.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The encoder's text parses back to an equal value.
void RoundTrip(const tavo::Json& v) {
    std::string text = tavo::EncodeJSON(v);
    auto back = tavo::ParseJSON(text);
    Check(back.has_value());
    Check(*back == v);
    // After one pass the text is stable. (Not before: the double -0 is written
    // "-0", which reads back as the integer 0.)
    std::string again = tavo::EncodeJSON(*back);
    auto third = tavo::ParseJSON(again);
    Check(third.has_value() && tavo::EncodeJSON(*third) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto j = tavo::ParseJSON(line);
    if (!j) return 0;
    RoundTrip(*j);

    if (auto msg = tavod::MessageFromJSON(*j)) {
        // A request line as the daemon writes it reads back as the same message.
        auto again = tavod::DecodeMessage(tavod::EncodeMessage(*msg));
        Check(again.has_value());
        Check(again->Id == msg->Id && again->User == msg->User && again->Method == msg->Method &&
              again->Uri == msg->Uri && again->Event == msg->Event && again->Data == msg->Data);
    }
    auto reply = tavod::ReplyFromServiceLine(*j);
    if (auto answer = tavod::MarshalServiceResponse(*j)) {
        Check(answer->is_object());
        RoundTrip(*answer);
        // What a waiting client gets is the filtered message, encoded.
        Check(reply.kind == tavod::ServiceReply::Kind::kAnswer &&
              reply.body == tavo::EncodeJSON(*answer) + "\n");
    } else {
        Check(reply.kind == tavod::ServiceReply::Kind::kUnusable);
    }
    return 0;
}
