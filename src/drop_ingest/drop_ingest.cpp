/*
 * Turns files dropped on the main window into short-lived tickets that the window lists and claims
 * by id. A drop event is checked, queued as a ticket and announced by its id; the paths themselves
 * are handed over only by a claim. The same drop may be reported by two sources, so the latest one
 * is also held for a short while to merge the second report. The queue and the held drop share one
 * state, reached through its lock, and stale entries are pruned before each use.
 */
#include "drop_ingest/drop_ingest.h"

#include "common/uuid.h"
#include "media_store/native_file_store.h"

#include <algorithm>
#include <limits>

namespace drop_ingest {
namespace {

constexpr const char* kDragEvent = "tarnwick-transfer-drag";
constexpr const char* kDropEvent = "tarnwick-transfer-drop";
constexpr const char* kDropErrorEvent = "tarnwick-transfer-drop-error";

void emit(shell::AppHandle& app, const char* event, const nlohmann::json& payload) {
    (void)app.emit_to("main", event, payload);
}

// The selection is taken whole or refused whole: at least one path, each of them absolute, with
// the limits on count, single length and total length inclusive.
bool selection_fits(const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMaxDropPaths)
        return false;
    std::size_t total = 0;
    for (const std::string& path : paths) {
        if (!path.starts_with('/') || path.size() > kMaxDropPathBytes)
            return false;
        total += path.size();
    }
    return total <= kMaxDropTotalBytes;
}

// Components without empty and "." ones, so "/a//b/./c/" and "/a/b/c" are one path.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
        // Without a further slash find answers npos, which is cut to the text's size so that the
        // last component is taken too.
        std::size_t end = std::min(path.find('/'), path.size());
        std::string_view part = path.substr(0, end);
        if (!part.empty() && part != ".")
            components.push_back(part);
        // Removes the component and its slash. For a final "c" end + 1 is 2, past the size of 1,
        // and remove_prefix must not go beyond the text.
        path.remove_prefix(std::min(end + 1, path.size()));
    }
    return components;
}

// Order counts: the same files listed in another order do not match. The leading slash is compared
// on its own because the components lose it, and "/a" would otherwise equal "a". A ".." is kept as
// an ordinary component.
bool same_paths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].starts_with('/') != b[i].starts_with('/') ||
            path_components(a[i]) != path_components(b[i]))
            return false;
    return true;
}

// A start later than now gives zero rather than a negative age.
std::chrono::nanoseconds elapsed(Instant since, Instant now) {
    return now > since ? now - since : std::chrono::nanoseconds::zero();
}

void accept_drop(shell::AppHandle& app, DropState& state, const std::string& source,
                 const std::vector<std::string>& dropped) {
    auto locked = state.lock();
    if (!locked)
        return;
    DropQueue& queue = locked->queue();
    std::vector<std::string> paths = dropped;
    DropClock now = locked->now();
    // Pruning comes first, so expired tickets do not count towards the queue limit and an old held
    // drop cannot absorb a new one.
    retain_live_drop_tickets(queue.tickets, now.instant, now.wall_ms);
    expire_held_drop(queue, now.instant);

    auto refuse = [&](const char* code) { emit(app, kDropErrorEvent, {{"code", code}}); };
    if (!selection_fits(paths))
        return refuse("drop_selection_limit");

    // A report is merged only when it comes from a different source than the held one, with the
    // same paths and inside the window. The same source reporting the same paths again is a new
    // drop with its own ticket.
    if (HeldDrop* held = queue.held ? &*queue.held : nullptr;
        held && !held->matched && held->source != source && same_paths(held->paths, paths) &&
        elapsed(held->instant, now.instant) < kMergeWindow) {
        // One held drop absorbs one report; a third one gets a ticket of its own.
        held->matched = true;
        bool queued = std::any_of(queue.tickets.begin(), queue.tickets.end(),
                                  [&](const DropTicket& t) { return t.drop_id == held->drop_id; });
        // A report of a drop already claimed or expired is "drop_duplicate_event", never sent.
        if (queued)
            emit(app, kDropEvent, {{"dropId", held->drop_id}});
        return;
    }

    // Checked after the merge, so the second report of a drop already queued is not refused when
    // that drop filled the queue.
    if (queue.tickets.size() >= kMaxTickets)
        return refuse("drop_queue_full");
    DropTicket ticket;
    ticket.drop_id = common::new_uuid_v4();
    ticket.created_at = now.wall_ms;
    // The sum stops at the largest value. Wrapping round would give a small expiry time and the
    // ticket would be dropped at the next prune.
    ticket.expires_at = now.wall_ms > std::numeric_limits<std::uint64_t>::max() - kTicketLifetimeMs
                            ? std::numeric_limits<std::uint64_t>::max()
                            : now.wall_ms + kTicketLifetimeMs;
    ticket.paths = std::move(paths);
    ticket.created_instant = now.instant;
    // Copies the paths and the id while the ticket still has them, before it is moved into the
    // queue. This replaces the former held drop, so only the latest can be merged.
    queue.held = HeldDrop{ticket.paths, ticket.drop_id, now.instant, source, false};
    std::string drop_id = ticket.drop_id;
    queue.tickets.push_back(std::move(ticket));
    emit(app, kDropEvent, {{"dropId", drop_id}});
}

// The peek's and the claim's shared start: the caller's window, then the lock.
common::Result<DropState::Locked> lock_for_commands(shell::AppHandle& app,
                                                    std::string_view window_label) {
    if (window_label != "main")
        return common::make_error("drop_window_not_allowed");
    auto state = app.state().try_get<DropState>();
    if (!state)
        return common::make_error("drop_state_unavailable");
    auto locked = state->lock();
    if (!locked)
        return common::make_error("drop_state_unavailable");
    // The lock moves out to the caller, who holds it for the rest of the command.
    return std::move(*locked);
}

void prune(DropQueue& queue, const DropClock& now) {
    retain_live_drop_tickets(queue.tickets, now.instant, now.wall_ms);
    expire_held_drop(queue, now.instant);
}

} // namespace

// Two readings are taken together: the steady one measures ages and is unaffected by clock
// changes, the wall one gives the times shown to the window. A wall clock before 1970 reads as 0,
// since a negative count would turn into a huge unsigned one.
DropClock read_system_drop_clock() {
    using namespace std::chrono;
    auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return {steady_clock::now(), since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch)};
}

void handle_drop_event(shell::AppHandle& app, const std::string& label, const std::string& source,
                       const shell::DragDropEvent& event) {
    using Kind = shell::DragDropEvent::Kind;
    if (label != "main" || event.kind == Kind::Over)
        return;
    // Only Enter sends true, so a drop first ends the drag display and then announces its ticket.
    emit(app, kDragEvent, {{"active", event.kind == Kind::Enter}});
    if (event.kind != Kind::Drop)
        return;
    if (auto state = app.state().try_get<DropState>())
        accept_drop(app, *state, source, event.paths);
}

// A ticket goes when either clock says so. The age is cut to whole seconds: 119.9 s counts as 119
// and stays, 120 s goes. The wall-clock test also removes it once expires_at is reached, for
// instance after the system time was set forward.
void retain_live_drop_tickets(std::deque<DropTicket>& tickets, Instant now, std::uint64_t now_ms) {
    std::erase_if(tickets, [&](const DropTicket& ticket) {
        auto age =
            std::chrono::duration_cast<std::chrono::seconds>(elapsed(ticket.created_instant, now));
        return age.count() > 119 || now_ms >= ticket.expires_at;
    });
}

// Forgets only the merge record; the ticket stays in the queue. A drop exactly as old as the
// window is already out, matching the strict comparison in accept_drop.
void expire_held_drop(DropQueue& queue, Instant now) {
    if (queue.held && elapsed(queue.held->instant, now) >= kMergeWindow)
        queue.held.reset();
}

nlohmann::ordered_json write_drop_ticket_summaries(const std::vector<DropTicketSummary>& tickets) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DropTicketSummary& ticket : tickets)
        list.push_back({{"dropId", ticket.drop_id},
                        {"createdAt", ticket.created_at},
                        {"expiresAt", ticket.expires_at},
                        {"itemCount", ticket.item_count}});
    return list;
}

// Listing consumes nothing and shows a count in place of the paths.
common::Result<std::vector<DropTicketSummary>> list_drop_tickets(shell::AppHandle& app,
                                                                 std::string_view window_label) {
    TRY_ASSIGN(DropState::Locked locked, lock_for_commands(app, window_label));
    prune(locked.queue(), locked.now());
    std::vector<DropTicketSummary> summaries;
    for (const DropTicket& ticket : locked.queue().tickets)
        summaries.push_back(
            {ticket.drop_id, ticket.created_at, ticket.expires_at, ticket.paths.size()});
    return summaries;
}

common::Result<std::vector<std::string>>
claim_drop_ticket(shell::AppHandle& app, std::string_view window_label, std::string_view drop_id) {
    TRY_ASSIGN(DropState::Locked locked, lock_for_commands(app, window_label));
    DropClock now = locked.now();
    // A malformed id gets its own error before the queue is touched.
    if (!media_store::is_valid_file_handle(drop_id))
        return common::make_error("drop_ticket_invalid");
    DropQueue& queue = locked.queue();
    prune(queue, now);
    auto ticket = std::find_if(queue.tickets.begin(), queue.tickets.end(),
                               [&](const DropTicket& t) { return t.drop_id == drop_id; });
    // Unknown, already claimed and expired ids all get this answer.
    if (ticket == queue.tickets.end())
        return common::make_error("drop_ticket_expired");
    // The paths are moved out before erase destroys the ticket, so each ticket can be claimed
    // once. The held drop is left alone, which lets a late second report still be recognised and
    // kept silent.
    std::vector<std::string> paths = std::move(ticket->paths);
    queue.tickets.erase(ticket);
    return paths;
}

} // namespace drop_ingest
