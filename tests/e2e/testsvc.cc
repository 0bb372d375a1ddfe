// A service with switchable behaviour for the daemon's end-to-end tests.
//   testsvc echo        answer every request (result holds id, method, uri, user, data)
//   testsvc pair        hold the first request, answer the second, then the first
//   testsvc publish     a request's data {"uri":..} makes it publish one event there
//                       (data {"size":N} publishes an event whose data is N bytes;
//                       data {"burst":N} answers, then publishes N events)
//   testsvc silent      never answer
//   testsvc stubborn    ignore SIGINT, never answer
//   testsvc exit        answer once, then exit
//   testsvc junk        write an empty line and a non-JSON line, then answer normally
//   testsvc flood N     write N bytes of lines to standard output, then answer normally
//   testsvc hostile     a request's data {"uri":..}: answer, then write on descriptor 4 an event
//                       there nesting arrays 100,000 deep, a 4 MiB line that is not JSON, a line
//                       of control bytes, a 9 MiB event there (over the daemon's line bound),
//                       and last a normal event {"event":"after"} there
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/tavo_service.h"

using tavo::service::Conn;
using tavo::service::Request;

static nlohmann::json Echo(const Request& r) {
    return {{"id", r.id}, {"method", r.method}, {"uri", r.uri}, {"user", r.user}, {"data", r.data}};
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "echo";
    Conn bus;
    if (mode == "stubborn") signal(SIGINT, SIG_IGN);
    if (mode == "junk") {
        bus.Send(nlohmann::json::parse("{}"));  // an object without id: an event nobody wants
        (void)!write(4, "\n", 1);
        (void)!write(4, "this is not json\n", 17);
    }
    if (mode == "flood") {
        long n = argc > 2 ? std::atol(argv[2]) : 1 << 20;
        std::string line(99, 'x');
        line += '\n';
        for (long w = 0; w < n; w += 100) (void)!write(1, line.data(), line.size());
    }
    std::optional<Request> held;
    while (auto r = bus.Next()) {
        if (mode == "silent" || mode == "stubborn") continue;
        if (mode == "pair") {
            if (!held) {
                held = r;
                continue;
            }
            bus.Reply(r->id, Echo(*r));
            bus.Reply(held->id, Echo(*held));
            held.reset();
            continue;
        }
        if (mode == "publish") {
            if (r->data.is_object() && r->data.contains("burst")) {
                // Answer first, then publish the burst (benchmarks time its delivery).
                bus.Reply(r->id, Echo(*r));
                int n = r->data["burst"].get<int>();
                nlohmann::json ev = {{"uri", r->data.value("uri", "events/tick")},
                                     {"method", "UPDATE"},
                                     {"event", "tick"},
                                     {"data", 0}};
                for (int i = 0; i < n; ++i) {
                    ev["data"] = i;
                    bus.Send(ev);
                }
                continue;
            }
            if (r->data.is_object() && r->data.contains("size")) {
                std::string big(r->data["size"].get<size_t>(), 'z');
                bus.Publish(r->data.value("uri", "big/x"), "UPDATE", "big", big);
            } else if (r->data.is_object() && r->data.contains("uri")) {
                bus.Publish(r->data["uri"].get<std::string>(), "UPDATE", "ev", r->data);
            }
        }
        if (mode == "hostile" && r->data.is_object() && r->data.contains("uri")) {
            bus.Reply(r->id, Echo(*r));
            std::string uri = r->data["uri"].get<std::string>();
            auto raw = [](const std::string& line) {
                for (size_t off = 0; off < line.size();) {
                    ssize_t n = write(4, line.data() + off, line.size() - off);
                    if (n <= 0) return;
                    off += static_cast<size_t>(n);
                }
            };
            std::string head = R"({"uri":")" + uri + R"(","method":"UPDATE","event":"bad","data":)";
            raw(head + std::string(100000, '[') + std::string(100000, ']') + "}\n");
            raw(std::string(4 << 20, 'x') + "\n");
            std::string ctl;
            for (int c = 0; c < 32; ++c)
                if (c != '\n') ctl += static_cast<char>(c);
            raw(ctl + "\x7f\xff\xfe\n");
            raw(head + '"' + std::string(9 << 20, 'z') + "\"}\n");
            bus.Publish(uri, "UPDATE", "after", 1);
            continue;
        }
        bus.Reply(r->id, Echo(*r));
        if (mode == "exit") return 0;
    }
    return 0;
}
