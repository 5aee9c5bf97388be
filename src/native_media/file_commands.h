// The file-cache commands: each decodes nothing itself (its request comes decoded), runs its
// store operation on the blocking pool under the MediaState lock, and answers the JSON value
// or the error text unchanged. Export waits for the save dialog with no lock held.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "shell/app.h"
#include "shell/invocation.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace native_media {

using Answer = common::Result<nlohmann::ordered_json>;

Answer native_file_create(shell::AppHandle& app, requests::CreateRequest request);
// `piece`: the bytes of request.dataBase64 where they crossed as bytes (its text then empty).
Answer native_file_write(shell::AppHandle& app, requests::native_media::WriteRequest request,
                         std::optional<std::string> piece = std::nullopt);
// `into`: where the caller takes the piece as bytes (its text then empty in the answer).
Answer native_file_read(shell::AppHandle& app, requests::native_media::ReadRequest request,
                        shell::PieceAnswer* into = nullptr);
Answer native_file_finish(shell::AppHandle& app, requests::HandleRequest request);
Answer native_file_stat(shell::AppHandle& app, requests::HandleRequest request);
Answer native_file_discard(shell::AppHandle& app, requests::HandleRequest request);
Answer native_file_export(shell::AppHandle& app, requests::HandleRequest request);
Answer native_file_prune_cache(shell::AppHandle& app, requests::PruneRequest request);

} // namespace native_media
