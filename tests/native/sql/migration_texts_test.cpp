// The migration texts are part of the file format: a file records their digests, so a changed
// byte makes every existing file unloadable. These pins fail before any user file would.
#include "lib/migrations.h"
#include "sql_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sql_test::sha384_hex;

struct Pinned {
    std::int64_t version;
    const char* description;
    size_t bytes;
};

constexpr Pinned kPinned[] = {
    {1, "create_client_store", 460},
    {2, "remember_last_synced_note_body", 48},
    {3, "store_local_image_attachments", 100},
    {4, "store_transfer_records_and_chunk_handles", 274},
    {5, "persist_irreversible_note_purge_fences", 49},
};

TEST(MigrationTexts, AreTheFivePinnedTextsInVersionOrder) {
    auto migrations = lib::client_migrations();
    ASSERT_EQ(migrations.size(), std::size(kPinned));
    for (size_t i = 0; i < migrations.size(); ++i) {
        SCOPED_TRACE(migrations[i].description);
        EXPECT_EQ(migrations[i].version, kPinned[i].version);
        EXPECT_EQ(migrations[i].description, kPinned[i].description);
        EXPECT_EQ(migrations[i].kind, sql::MigrationKind::Forward);
        EXPECT_EQ(migrations[i].sql.size(), kPinned[i].bytes);
        EXPECT_EQ(sha384_hex(migrations[i].sql), sql_test::kPinnedSha384[i]);
    }
}

TEST(MigrationTexts, OpenAndCloseWithLineFeedsAndHoldNoTabsOrCarriageReturns) {
    for (const auto& migration : lib::client_migrations()) {
        SCOPED_TRACE(migration.description);
        EXPECT_TRUE(migration.sql.starts_with("\n"));
        EXPECT_TRUE(migration.sql.ends_with(";\n"));
        EXPECT_EQ(migration.sql.find_first_of("\t\r"), std::string::npos);
    }
}

} // namespace
