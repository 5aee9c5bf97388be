// The open-with ticket queue: one ticket per file the system handed to the program, oldest at
// the front, behind one mutex. A ticket lives while it is younger than 120 s by the monotonic
// clock and the wall clock is before its expiresAt; either clock alone can end it, so a wall
// clock set back cannot keep a ticket past 120 s. This build has no producer: the queue stays
// empty unless a test fills it.
#pragma once

#include "common/result.h"
#include "lib/requests/encoders.h"
#include "shell/app.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace markdown_open {

struct OpenTicket {
    std::string ticket_id;   // compared byte for byte
    uint64_t created_at = 0; // wall clock, ms since the epoch
    uint64_t expires_at = 0; // wall clock, ms since the epoch
    std::string display_name;
    std::filesystem::path path; // never leaves the native side
    std::chrono::steady_clock::time_point created;
};

using OpenTicketQueue = std::deque<OpenTicket>;

class OpenState {
public:
    // Runs `fn` on the queue under the mutex and answers its value. A throw out of `fn` leaves
    // the queue in an unknown state: the state is poisoned and every later access answers
    // "markdown_open_lock_failed".
    template <typename F>
    auto with_queue(F&& fn) -> common::Result<std::invoke_result_t<F&, OpenTicketQueue&>> {
        std::lock_guard lock(mutex_);
        if (poisoned_)
            return common::make_error("markdown_open_lock_failed");
        try {
            return fn(queue_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    OpenTicketQueue queue_;
};

// Registers OpenState, the open-with ticket queue, empty. Cannot fail.
common::Result<void> setup_native_markdown_open_plugin(shell::AppHandle& app);

// The wall clock in ms since the epoch; 0 before it.
uint64_t wall_clock_millis();

// Removes the tickets that are 120 s old or older by `monotonic_now`, or whose expiresAt is not
// after `wall_now_ms`; the others keep their order.
void prune_open_tickets(OpenTicketQueue& queue, std::chrono::steady_clock::time_point monotonic_now,
                        uint64_t wall_now_ms);

// Claims the live ticket whose id equals `ticket_id` byte for byte and answers its path:
// "markdown_open_ticket_invalid" when the text is no UUID in any accepted form (the queue is
// then not pruned), "markdown_open_ticket_expired" when no live ticket carries it.
common::Result<std::filesystem::path>
check_open_ticket(OpenTicketQueue& queue, std::string_view ticket_id,
                  std::chrono::steady_clock::time_point monotonic_now, uint64_t wall_now_ms);

std::vector<requests::OpenTicketSummary> open_ticket_summaries(const OpenTicketQueue& queue);

} // namespace markdown_open
