// Keys of Docker's network store.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace riggle::db {

// "docker/network/v1.0/" followed by `parts` joined by "/", with a final "/":
// Key({"bridge"}) is "docker/network/v1.0/bridge/".
std::string Key(std::initializer_list<std::string_view> parts);

}  // namespace riggle::db
