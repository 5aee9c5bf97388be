/*
 * Pins the exact JSON text of the ticket list and cache purpose encoders by comparing whole
 * strings, so a change in member order, list order or escaping fails as surely as a wrong value.
 */
#include "lib/requests/encoders.h"

#include <gtest/gtest.h>

namespace {

using namespace requests;

TEST(RequestEncoders, TicketListsKeepTheirMemberOrderAndListOrder) {
    EXPECT_EQ(write_drop_ticket_summaries({}).dump(), "[]");
    EXPECT_EQ(write_open_ticket_summaries({}).dump(), "[]");

    // 18446744073709551615 is the largest unsigned 64-bit value; a detour through a signed or
    // floating type would change its digits.
    EXPECT_EQ(
        write_drop_ticket_summaries({{"d2", 5, 120005, 3}, {"d1", 0, 18446744073709551615ull, 128}})
            .dump(),
        R"([{"dropId":"d2","createdAt":5,"expiresAt":120005,"itemCount":3},)"
        R"({"dropId":"d1","createdAt":0,"expiresAt":18446744073709551615,"itemCount":128}])");

    EXPECT_EQ(
        write_open_ticket_summaries({{"t1", 7, 8, "周报 \"final\".md"}}).dump(),
        R"([{"ticketId":"t1","createdAt":7,"expiresAt":8,"displayName":"周报 \"final\".md"}])");
}

TEST(RequestEncoders, CachePurposeIsWrittenWhereTheRecordWriterPutsIt) {
    nlohmann::ordered_json record;
    record["complete"] = true;
    write_cache_purpose_entry(record, CachePurpose::download);
    // Written after the purpose, so the dump shows the entry landing between its neighbours.
    record["cacheCreatedAt"] = 1;
    EXPECT_EQ(record.dump(), R"({"complete":true,"cachePurpose":"download","cacheCreatedAt":1})");

    nlohmann::ordered_json chunk;
    write_cache_purpose_entry(chunk, CachePurpose::chunk);
    EXPECT_EQ(chunk.dump(), R"({"cachePurpose":"chunk"})");
}

} // namespace
