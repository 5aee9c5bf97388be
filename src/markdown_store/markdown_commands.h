// The Markdown folder commands. This build carries no folder access: each command answers once
// its request has decoded, without reading it, touching files or taking a lock.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace markdown_store {

using Answer = common::Result<nlohmann::ordered_json>;

// {"supported":false,"enabled":false,"directory":null,"rootId":null} for every action.
Answer native_markdown_config(shell::AppHandle& app, requests::ConfigRequest request);

// Each answers "markdown_unsupported".
Answer native_markdown_scan(shell::AppHandle& app, requests::RootRequest request);
Answer native_markdown_read(shell::AppHandle& app, requests::markdown_store::ReadRequest request);
Answer native_markdown_write(shell::AppHandle& app, requests::markdown_store::WriteRequest request);
Answer native_markdown_trash(shell::AppHandle& app, requests::TrashRequest request);
Answer native_markdown_rename(shell::AppHandle& app, requests::RenameRequest request);
Answer native_markdown_reveal_note(shell::AppHandle& app, requests::RevealNoteRequest request);

} // namespace markdown_store
