// The root route: a client posts one bus message; it is stamped with a fresh id
// and the caller's name and handed to the service its URI names.
#pragma once

#include <string>

#include "tavod/request.h"
#include "tavod/response.h"
#include "tavod/service_manager.h"

namespace tavod {

ResponsePtr api10Root(serviceManager& services, const Request& r, const std::string& user);

}  // namespace tavod
