/*
 * Answers the page's commands on Markdown open tickets and the default handler. Each command
 * refuses a caller outside the "main" window before it touches state or looks at the request. The
 * two ticket commands then fetch the shared OpenState and work on its queue inside with_queue;
 * peek returns a JSON list, while read ends in an error on every path.
 */
#include "markdown_open/open_commands.h"

#include "markdown_open/open_state.h"

namespace markdown_open {
namespace {

constexpr const char* kNotMainWindow = "markdown_open_window_not_allowed";

bool is_main_window(const shell::Caller& caller) {
    return caller.window_label == "main";
}

// Registered by the plugin's set-up before the page loads; missing only in a broken start-up,
// which the shell reports with a sentence of its own.
common::Result<std::shared_ptr<OpenState>> open_state(shell::AppHandle& app) {
    auto state = app.state().try_get<OpenState>();
    if (!state)
        return common::make_error("The open-with ticket state is not registered.");
    return state;
}

} // namespace

Answer native_markdown_open_peek(shell::AppHandle& app, const shell::Caller& caller) {
    if (!is_main_window(caller))
        return common::make_error(kNotMainWindow);
    TRY_ASSIGN(auto state, open_state(app));
    TRY_ASSIGN(auto summaries, state->with_queue([](OpenTicketQueue& queue) {
        auto monotonic_now = std::chrono::steady_clock::now();
        // Pruning comes before the listing and in the same queue access, so the summaries are
        // taken from the pruned queue.
        prune_open_tickets(queue, monotonic_now, wall_clock_millis());
        return open_ticket_summaries(queue);
    }));
    return requests::write_open_ticket_summaries(summaries);
}

Answer native_markdown_open_read(shell::AppHandle& app, const shell::Caller& caller,
                                 requests::OpenRequest request) {
    if (!is_main_window(caller))
        return common::make_error(kNotMainWindow);
    TRY_ASSIGN(auto state, open_state(app));
    TRY_ASSIGN(auto claimed, state->with_queue([&request](OpenTicketQueue& queue) {
        auto monotonic_now = std::chrono::steady_clock::now();
        return check_open_ticket(queue, request.ticket_id, monotonic_now, wall_clock_millis());
    }));
    // Two layers can fail: TRY_ASSIGN deals with with_queue itself, and this test passes on the
    // error of the ticket check.
    if (!claimed)
        return common::make_error(claimed.error());
    // The claimed ticket is dropped here: this build does not read the file.
    return common::make_error("markdown_open_unsupported");
}

Answer native_markdown_default_handler(shell::AppHandle&, const shell::Caller& caller,
                                       requests::DefaultHandlerRequest request) {
    if (!is_main_window(caller))
        return common::make_error(kNotMainWindow);
    // The match is exact and case-sensitive, so "Set" or an empty action is refused.
    if (request.action != "set" && request.action != "status")
        return common::make_error("markdown_invalid_action");
    nlohmann::ordered_json answer;
    // Both accepted actions get this same answer; "set" changes nothing.
    answer["isDefault"] = false;
    answer["supported"] = false;
    return answer;
}

} // namespace markdown_open
