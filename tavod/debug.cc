#include "tavod/debug.h"

#include "tavod/thread_dump.h"

namespace tavod {

ResponsePtr debugGet(const Request&, const std::string&) {
    // Counted first, dumped second: a thread starting or ending in between
    // makes the two differ by that thread.
    std::string count = std::to_string(CountThreads());
    std::string stacks = DumpAllThreads();
    return SyncResponse(Json{{"count", count}, {"stacks", stacks}});
}

}  // namespace tavod
