/*
 * Ages, claims and lists open-with tickets in a queue the caller passes in. The queue functions
 * take no lock, so the shared queue must be reached through OpenState::with_queue. A claim prunes
 * first and then removes its match, so a ticket yields its path once. Summaries do not prune, so a
 * caller that wants only live tickets prunes beforehand.
 */
#include "markdown_open/open_state.h"

#include "common/uuid.h"

#include <algorithm>
#include <memory>

namespace markdown_open {

common::Result<void> setup_native_markdown_open_plugin(shell::AppHandle& app) {
    app.state().manage(std::make_shared<OpenState>());
    return {};
}

uint64_t wall_clock_millis() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Cast to uint64_t, a negative count would wrap to a huge time and make tickets look expired.
    if (since_epoch.count() < 0)
        return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void prune_open_tickets(OpenTicketQueue& queue, std::chrono::steady_clock::time_point monotonic_now,
                        uint64_t wall_now_ms) {
    auto expired = [&](const OpenTicket& ticket) {
        auto age = monotonic_now > ticket.created ? monotonic_now - ticket.created
                                                  : std::chrono::steady_clock::duration::zero();
        // The cast drops the fraction: an age of 119.9 s gives 119 and stays, 120.0 s gives 120
        // and goes.
        bool young = std::chrono::duration_cast<std::chrono::seconds>(age).count() <= 119;
        return !young || wall_now_ms >= ticket.expires_at;
    };
    queue.erase(std::remove_if(queue.begin(), queue.end(), expired), queue.end());
}

common::Result<std::filesystem::path>
check_open_ticket(OpenTicketQueue& queue, std::string_view ticket_id,
                  std::chrono::steady_clock::time_point monotonic_now, uint64_t wall_now_ms) {
    // Only validates the text: a UUID spelled differently from the stored id passes here but
    // matches no ticket below, so it answers expired.
    if (!common::parse_uuid(ticket_id))
        return common::make_error("markdown_open_ticket_invalid");
    prune_open_tickets(queue, monotonic_now, wall_now_ms);
    auto found = std::find_if(queue.begin(), queue.end(), [&](const OpenTicket& ticket) {
        return ticket.ticket_id == ticket_id;
    });
    if (found == queue.end())
        return common::make_error("markdown_open_ticket_expired");
    // Taken out before the erase, which destroys the ticket and invalidates the iterator.
    std::filesystem::path path = std::move(found->path);
    queue.erase(found);
    return path;
}

std::vector<requests::OpenTicketSummary> open_ticket_summaries(const OpenTicketQueue& queue) {
    std::vector<requests::OpenTicketSummary> summaries;
    summaries.reserve(queue.size());
    for (const auto& ticket : queue)
        summaries.push_back({.ticket_id = ticket.ticket_id,
                             .created_at = ticket.created_at,
                             .expires_at = ticket.expires_at,
                             .display_name = ticket.display_name});
    return summaries;
}

} // namespace markdown_open
