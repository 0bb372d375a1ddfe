/*
 * Handles the root route. It decodes a bus message from the request body and stamps it with a
 * process-wide sequence id, the caller's name and an upper-cased method. It then resolves the
 * URI's first segment to a service and opens a channel on it. GET, PUT, POST and DELETE get a
 * channel response, SUBSCRIBE gets an infinite channel response, and any other method is answered
 * as not implemented.
 */
#include "tavod/api10.h"

#include <atomic>
#include <cctype>

#include "middleware/shared/log.h"
#include "tavod/message.h"
#include "tavod/service_manager.h"

namespace tavod {
namespace {
// The counter is shared by every request. fetch_add keeps ids distinct across threads, and the
// first id handed out is 1.
std::atomic<std::uint64_t> g_counter{0};
}

ResponsePtr api10Root(serviceManager& services, const Request& r, const std::string& user) {
    auto msg = DecodeMessage(r.body);
    if (!msg) return BadRequest(msg.error());
    if (msg->Method.empty() || msg->Uri.empty())
        return ErrorResponse(400, "method or uri is empty");
    msg->Id = g_counter.fetch_add(1) + 1;
    msg->User = user;
    // Upper-casing makes "get" and "GET" take the same branch below.
    for (auto& c : msg->Method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto slash = msg->Uri.find('/');
    // The text before the first slash selects the service. With no slash, the whole URI is the
    // segment and rest is empty.
    std::string segment = msg->Uri.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : msg->Uri.substr(slash + 1);
    bool partial = false;
    // When Match sets partial, the segment is replaced with svc->Name() and the rest is kept. For
    // example, "s/x" resolved to a service named "svc" becomes "svc/x".
    auto svc = services.Match(segment, partial);
    if (!svc) return ServiceNotFound(segment);
    // Without a rest the rewritten URI is just the full name.
    if (partial) msg->Uri = slash == std::string::npos ? svc->Name() : svc->Name() + "/" + rest;
    tavo::log::Debugf("handling request via correct service: %+v", svc->Name());

    const std::string& m = msg->Method;
    if (m == "GET" || m == "PUT" || m == "POST" || m == "DELETE") {
        // Open gets false here and true for SUBSCRIBE, which is answered with an infinite channel
        // response instead.
        auto ticket = svc->Open(*msg, false);
        if (!ticket) return InternalError(ticket.error());
        return ChannelResponse(std::move(*ticket));
    }
    if (m == "SUBSCRIBE") {
        auto ticket = svc->Open(*msg, true);
        if (!ticket) return InternalError(ticket.error());
        return InfiniteChannelResponse(std::move(*ticket));
    }
    return NotImplemented();
}

}  // namespace tavod
