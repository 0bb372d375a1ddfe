/*
 * Checks that SourceFileField keeps only the last directory, the file name and the line, and gives
 * nothing for a bare file name. Checks that Fire appends exactly one source_file field from the
 * entry's captured position.
 */
#include "middleware/debug/source_file_hook.h"

#include <gtest/gtest.h>

namespace tavo::debug {
namespace {

TEST(SourceFileHook, FieldIsDirectoryFileAndLine) {
    EXPECT_EQ(SourceFileField("/work/main/tavod/serve.cc", 42), "tavod/serve.cc:42");
    EXPECT_EQ(SourceFileField("tavo/get.cc", 7), "tavo/get.cc:7");
    EXPECT_EQ(SourceFileField("main.cc", 7), "");
}

TEST(SourceFileHook, FireAddsTheCallersPosition) {
    log::Entry e{log::Level::Debug, "m", {}, std::source_location::current()};
    SourceFileHook{}.Fire(e);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].key, "source_file");
    // rfind at position 0 is a prefix test, so the line number, which depends on where the entry
    // was made, is left unchecked.
    EXPECT_EQ(e.fields[0].value.rfind("debug/source_file_hook_test.cc:", 0), 0u)
        << e.fields[0].value;
}

}  // namespace
}  // namespace tavo::debug
