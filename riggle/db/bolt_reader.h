// Read-only access to a store file image in the bolt format (bolt_format.h).
//
// The reader trusts nothing in the file: every page it follows must lie below
// the high-water mark and inside the image, carry its own id and the expected
// page kind, and every element's key and value must lie inside its page (with
// its overflow run). A walk enters each page at most once and goes at most
// kMaxDepth levels deep, so a damaged file that loops or shares pages is
// reported instead of being walked forever. A damaged file is an error, never
// an empty listing.
//
// This file and its source use neither exceptions nor <expected>, so that the
// fuzz target can build them with a compiler whose library lacks the latter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "riggle/db/bolt_format.h"
#include "riggle/db/error.h"

namespace riggle::db::bolt {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxDepth = 64;

// Picks the current meta page the way the format's own library does: the page
// size comes from meta page 0 when it is valid (otherwise the machine's page
// size, then other sizes, are tried for meta page 1); of the valid metas the
// one with the larger transaction id wins.
std::optional<Error> ReadMeta(Bytes file, Meta& meta);

// A key/value pair viewing into the file image (valid while the image lives).
struct Entry {
    std::string_view key;
    std::string_view value;
};

// Appends to `out` the plain entries of the top-level bucket `bucket` whose key
// begins with `prefix`, in key order. A missing bucket, or a plain entry that
// bears the bucket's name, gives no entries. Sub-buckets in the range are not
// entries and are skipped.
std::optional<Error> ListPrefix(Bytes file, const Meta& meta, std::string_view bucket,
                                std::string_view prefix, std::vector<Entry>& out);

}  // namespace riggle::db::bolt
