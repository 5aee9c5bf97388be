// Files and folders dropped on the main window become drop tickets held in memory; the
// interface lists them and claims one to import what it names. Nothing here touches the disk.
#pragma once

#include "common/result.h"
#include "drop_ingest/drop_state.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace drop_ingest {

inline constexpr std::size_t kMaxTickets = 8;
inline constexpr std::size_t kMaxDropPaths = 128;
inline constexpr std::size_t kMaxDropPathBytes = 32768;
inline constexpr std::size_t kMaxDropTotalBytes = 1048576;
inline constexpr std::uint64_t kTicketLifetimeMs = 120000;
inline constexpr std::chrono::milliseconds kMergeWindow{250};

// Called by both drag-and-drop hooks on the event-loop thread; never fails towards them.
void handle_drop_event(shell::AppHandle& app, const std::string& label, const std::string& source,
                       const shell::DragDropEvent& event);

void retain_live_drop_tickets(std::deque<DropTicket>& tickets, Instant now, std::uint64_t now_ms);
void expire_held_drop(DropQueue& queue, Instant now);

struct DropTicketSummary {
    std::string drop_id;
    std::uint64_t created_at = 0;
    std::uint64_t expires_at = 0;
    std::size_t item_count = 0;
};

nlohmann::ordered_json write_drop_ticket_summaries(const std::vector<DropTicketSummary>& tickets);

// The peek's body: the queued tickets, oldest first, left queued.
common::Result<std::vector<DropTicketSummary>> list_drop_tickets(shell::AppHandle& app,
                                                                 std::string_view window_label);
// Removes the ticket for good and hands over its paths.
common::Result<std::vector<std::string>>
claim_drop_ticket(shell::AppHandle& app, std::string_view window_label, std::string_view drop_id);

} // namespace drop_ingest
