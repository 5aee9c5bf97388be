/*
 * Turns a cache purpose into its wire text and copies ticket summaries, one object per ticket in
 * input order, into JSON arrays.
 */
#include "lib/requests/encoders.h"

namespace requests {

std::string_view cache_purpose_text(CachePurpose purpose) {
    switch (purpose) {
    case CachePurpose::chunk:
        return "chunk";
    case CachePurpose::download:
        return "download";
    }
    // Reached only by a value outside the two enumerators, which is then written as "chunk".
    return "chunk";
}

void write_cache_purpose_entry(nlohmann::ordered_json& object, CachePurpose purpose) {
    // A new key goes last, so the moment of the call fixes its place in the record.
    object["cachePurpose"] = cache_purpose_text(purpose);
}

nlohmann::ordered_json write_drop_ticket_summaries(const std::vector<DropTicketSummary>& tickets) {
    // Starting from an explicit array makes an empty list dump as [] and not null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& ticket : tickets) {
        nlohmann::ordered_json entry;
        entry["dropId"] = ticket.drop_id;
        entry["createdAt"] = ticket.created_at;
        entry["expiresAt"] = ticket.expires_at;
        entry["itemCount"] = ticket.item_count;
        list.push_back(std::move(entry));
    }
    return list;
}

nlohmann::ordered_json write_open_ticket_summaries(const std::vector<OpenTicketSummary>& tickets) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& ticket : tickets) {
        nlohmann::ordered_json entry;
        entry["ticketId"] = ticket.ticket_id;
        entry["createdAt"] = ticket.created_at;
        entry["expiresAt"] = ticket.expires_at;
        entry["displayName"] = ticket.display_name;
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace requests
