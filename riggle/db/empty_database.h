// The image of a new, empty store file, as the format's library writes it when
// it opens a file of length zero: two meta pages (transaction ids 0 and 1), an
// empty freelist page and an empty leaf page as the root bucket.
#pragma once

#include <cstdint>
#include <vector>

namespace riggle::db::bolt {

// Four pages of `pageSize` bytes; every byte not set is zero.
std::vector<std::uint8_t> EmptyDatabase(std::uint32_t pageSize);

}  // namespace riggle::db::bolt
