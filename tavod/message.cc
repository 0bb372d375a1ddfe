#include "tavod/message.h"

namespace tavod {

std::string EncodeMessage(const Message& m) {
    std::string out;
    out.reserve(96 + m.Uri.size() + m.Event.size());
    out += "{\"id\":";
    out += std::to_string(m.Id);
    out += ",\"user\":";
    tavo::AppendJSONString(out, m.User);
    out += ",\"method\":";
    tavo::AppendJSONString(out, m.Method);
    out += ",\"uri\":";
    tavo::AppendJSONString(out, m.Uri);
    out += ",\"event\":";
    tavo::AppendJSONString(out, m.Event);
    out += ",\"data\":";
    tavo::AppendJSON(out, m.Data);
    out += '}';
    return out;
}

tavo::Result<Message> MessageFromJSON(const tavo::Json& j) {
    if (auto st = tavo::RequireObject(j, "Message"); !st) return tavo::Fail(st.error());
    Message m;
    if (j.is_null()) return m;
    for (auto st : {tavo::ReadUint64Field(j, "Message", "id", m.Id),
                    tavo::ReadStringField(j, "Message", "user", m.User),
                    tavo::ReadStringField(j, "Message", "method", m.Method),
                    tavo::ReadStringField(j, "Message", "uri", m.Uri),
                    tavo::ReadStringField(j, "Message", "event", m.Event)})
        if (!st) return tavo::Fail(st.error());
    if (const tavo::Json* d = tavo::FindKey(j, "data")) m.Data = *d;
    return m;
}

tavo::Result<Message> DecodeMessage(std::string_view text) {
    auto j = tavo::ParseJSON(text);
    if (!j) return tavo::Fail(j.error());
    return MessageFromJSON(*j);
}

}  // namespace tavod
