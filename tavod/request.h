// What a handler sees of one HTTP request: already read whole (head and body
// are size-bounded by the server), with the route's path variables filled in.
#pragma once

#include <map>
#include <string>

namespace tavod {

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request URI as sent, e.g. "/profile/a%2Fb?recursive=1"
    std::string path;    // decoded path without the query
    std::string query;   // raw text after '?', or empty
    std::string body;
    bool over_tls = false;
    std::map<std::string, std::string> vars;  // path variables of the route

    std::string Var(const std::string& name) const {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    }
    // First value of a query parameter (decoded), empty when absent.
    std::string QueryValue(const std::string& name) const;
};

// Percent-decoding of a URL component ('+' left as is); false on a bad escape.
bool PercentDecode(const std::string& in, std::string& out);

}  // namespace tavod
