// Writers of the answer parts whose member order is fixed: the cache purpose inside a native
// file record and the two ticket lists. They build ordered JSON so the members come out in the
// order written here; compact dumps have no white space and integers as plain digits.
#pragma once

#include "lib/requests/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace requests {

std::string_view cache_purpose_text(CachePurpose purpose);

// Appends the member "cachePurpose"; a file without a purpose gets no member (never null).
void write_cache_purpose_entry(nlohmann::ordered_json& object, CachePurpose purpose);

struct DropTicketSummary {
    std::string drop_id;
    uint64_t created_at = 0;
    uint64_t expires_at = 0;
    uint64_t item_count = 0;
};

// The whole answer of native_drop_peek, in the order of the list given.
nlohmann::ordered_json write_drop_ticket_summaries(const std::vector<DropTicketSummary>& tickets);

struct OpenTicketSummary {
    std::string ticket_id;
    uint64_t created_at = 0;
    uint64_t expires_at = 0;
    std::string display_name;
};

// The whole answer of native_markdown_open_peek, in the order of the list given.
nlohmann::ordered_json write_open_ticket_summaries(const std::vector<OpenTicketSummary>& tickets);

} // namespace requests
