/*
 * Appends each part after a slash to the fixed prefix, then a final slash; no parts gives the
 * prefix alone.
 */
#include "riggle/db/key.h"

namespace riggle::db {

std::string Key(std::initializer_list<std::string_view> parts) {
    std::string key = "docker/network/v1.0";
    for (std::string_view part : parts) {
        key += '/';
        key += part;
    }
    key += '/';
    return key;
}

}  // namespace riggle::db
