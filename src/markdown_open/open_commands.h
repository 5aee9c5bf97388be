// The three open-with commands. Each refuses a window other than "main" before anything else;
// peek runs on the event-loop thread, the other two as tasks.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace markdown_open {

using Answer = common::Result<nlohmann::ordered_json>;

// The live tickets, oldest first, as open-ticket summaries; [] on this build.
Answer native_markdown_open_peek(shell::AppHandle& app, const shell::Caller& caller);

// Claims the ticket, then answers "markdown_open_unsupported": this build reads no file.
Answer native_markdown_open_read(shell::AppHandle& app, const shell::Caller& caller,
                                 requests::OpenRequest request);

// {"isDefault":false,"supported":false} for "set" and "status"; the system's file
// associations are neither read nor changed.
Answer native_markdown_default_handler(shell::AppHandle& app, const shell::Caller& caller,
                                       requests::DefaultHandlerRequest request);

} // namespace markdown_open
