/*
 * Builds the bytes of a new four-page store file: meta pages 0 and 1, a freelist page and an empty
 * root leaf page.
 */
#include "riggle/db/empty_database.h"

#include "riggle/db/bolt_format.h"

namespace riggle::db::bolt {

std::vector<std::uint8_t> EmptyDatabase(std::uint32_t pageSize) {
    std::vector<std::uint8_t> buf(std::size_t{pageSize} * 4, 0);
    // Both meta pages describe the same tree (root 3, freelist 2, high water 4) and differ only in
    // page id and txid, 0 and 1.
    for (std::uint64_t i = 0; i < 2; ++i) {
        std::uint8_t* page = buf.data() + i * pageSize;
        EncodePageHeader(page, PageHeader{i, kMetaPage, 0, 0});
        Meta m;
        m.pageSize = pageSize;
        m.root = 3;
        m.freelist = 2;
        m.highWater = 4;
        m.txid = i;
        EncodeMeta(page, m);
    }
    // Pages 2 and 3 get headers only, so their bodies stay zero.
    EncodePageHeader(buf.data() + 2 * std::size_t{pageSize}, PageHeader{2, kFreelistPage, 0, 0});
    EncodePageHeader(buf.data() + 3 * std::size_t{pageSize}, PageHeader{3, kLeafPage, 0, 0});
    return buf;
}

}  // namespace riggle::db::bolt
