/*
 * Maps each status code to its name for display; any other number, such as 106 in the gap after
 * Pending, gives the empty text.
 */
#include "middleware/shared/operation_status.h"

namespace tavo {

std::string_view OperationStatusName(int code) {
    switch (code) {
        case kStatusOK:
            return "OK";
        case kStatusStarted:
            return "Started";
        case kStatusStopped:
            return "Stopped";
        case kStatusRunning:
            return "Running";
        case kStatusCancelling:
            return "Cancelling";
        case kStatusPending:
            return "Pending";
        case kStatusSuccess:
            return "Success";
        case kStatusFailure:
            return "Failure";
        case kStatusCancelled:
            return "Cancelled";
        default:
            return "";
    }
}

}  // namespace tavo
