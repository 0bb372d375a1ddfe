/*
 * Converts a Message to and from its JSON line. EncodeMessage appends the six keys in a fixed
 * order. Both decoders share ReadFields for the scalar keys and differ only in "data":
 * MessageFromJSON copies it out of a value it borrows, while DecodeMessage parses the text itself
 * and moves the data out of its own document.
 */
#include "tavod/message.h"

namespace tavod {

std::string EncodeMessage(const Message& m) {
    std::string out;
    // The reserve is only a capacity hint: longer user, method or data text just grows the string.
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

namespace {

// Everything but "data", which the callers copy or move.
tavo::Status ReadFields(const tavo::Json& j, Message& m) {
    if (auto st = tavo::RequireObject(j, "Message"); !st) return st;
    if (j.is_null()) return {};
    // Every read runs before the loop starts, since the list is built first, so a failing key may
    // leave later fields filled; the first failure in key order is what gets returned.
    for (auto st : {tavo::ReadUint64Field(j, "Message", "id", m.Id),
                    tavo::ReadStringField(j, "Message", "user", m.User),
                    tavo::ReadStringField(j, "Message", "method", m.Method),
                    tavo::ReadStringField(j, "Message", "uri", m.Uri),
                    tavo::ReadStringField(j, "Message", "event", m.Event)})
        if (!st) return st;
    return {};
}

}  // namespace

tavo::Result<Message> MessageFromJSON(const tavo::Json& j) {
    Message m;
    if (auto st = ReadFields(j, m); !st) return tavo::Fail(st.error());
    // Without a "data" key, Data keeps its null default.
    if (const tavo::Json* d = tavo::FindKey(j, "data")) m.Data = *d;
    return m;
}

tavo::Result<Message> DecodeMessage(std::string_view text) {
    auto j = tavo::ParseJSON(text);
    if (!j) return tavo::Fail(j.error());
    Message m;
    if (auto st = ReadFields(*j, m); !st) return tavo::Fail(st.error());
    // The document is ours: its data is taken, not copied.
    if (tavo::Json* d = tavo::FindKey(*j, "data")) m.Data = std::move(*d);
    return m;
}

}  // namespace tavod
