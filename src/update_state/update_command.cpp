/*
 * Answers each call with an error; the window check comes first, so a caller outside "main" is
 * denied without learning that updates are unsupported.
 */
#include "update_state/update_command.h"

namespace update_state {

common::Result<nlohmann::ordered_json> native_app_update(shell::AppHandle&,
                                                         const shell::Caller& caller,
                                                         requests::UpdateRequest,
                                                         std::optional<EventChannel>) {
    if (caller.window_label != "main")
        return common::make_error("update_window_denied");
    return common::make_error("update_unsupported");
}

} // namespace update_state
