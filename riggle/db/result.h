// Result types of the store layer: the tree's (see error.h for the policy).
#pragma once

#include "middleware/shared/error.h"
#include "riggle/db/error.h"

namespace riggle::db {

using tavo::Fail;
using tavo::Result;
using tavo::Status;

}  // namespace riggle::db
