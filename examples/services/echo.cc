// echo: answers every request with what it was asked.
#include "kit/tavo_service.h"

int main() {
    tavo::service::Conn bus;
    while (auto r = bus.Next()) {
        bus.Reply(r->id,
                  {{"method", r->method}, {"uri", r->uri}, {"user", r->user}, {"data", r->data}});
    }
    return 0;
}
