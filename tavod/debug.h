// The diagnostic route "debug": how many threads the daemon runs and what each
// of them is doing, without stopping it.
#pragma once

#include <string>

#include "tavod/request.h"
#include "tavod/response.h"

namespace tavod {

// {"count": "<threads>", "stacks": "<dump of every thread>"}; reads nothing
// from the request.
ResponsePtr debugGet(const Request& r, const std::string& user);

}  // namespace tavod
