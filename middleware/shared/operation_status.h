// Status codes with names; on the wire a status is the bare number.
#pragma once

#include <string_view>

namespace tavo {

enum OperationStatus : int {
    kStatusOK = 100,
    kStatusStarted = 101,
    kStatusStopped = 102,
    kStatusRunning = 103,
    kStatusCancelling = 104,
    kStatusPending = 105,
    kStatusSuccess = 200,
    kStatusFailure = 400,
    kStatusCancelled = 401,
};

// "OK", "Started", ...; the empty text for any other number.
std::string_view OperationStatusName(int code);

}  // namespace tavo
