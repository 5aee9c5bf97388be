// Saving a note's image as a file of its own: the interface stages the image bytes as a cache
// file of purpose "download"; the command checks it (complete, at most 8 MiB, a known image
// signature matching its declared type), proposes a name, asks where to save it and copies it
// there as a new file. Discarding the staged file is the interface's job.
#pragma once

#include "common/result.h"
#include "lib/requests/records.h"
#include "media_store/media_file.h"
#include "media_store/native_file_store.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace image_export {

struct ImageType {
    std::string_view mime;
    std::string_view extension;
};

struct PreparedImage {
    media_store::MediaFile record;
    std::string suggested_name;
};

// PNG, JPEG, GIF or WebP by the first bytes (12 are enough), in that order; else nothing.
std::optional<ImageType> sniff_image_type(std::string_view first_bytes);

// The record's name without its extension, made safe, with the detected extension.
std::string suggest_image_file_name(std::string_view record_name, std::string_view extension);

// Checks the staged file; the caller holds the MediaState lock.
common::Result<PreparedImage> save_image(const media_store::NativeFileStore& store,
                                         std::string_view handle);

// {saved, destination: "file"}, or an error string.
common::Result<nlohmann::ordered_json> native_image_save(shell::AppHandle& app,
                                                         requests::HandleRequest request);

} // namespace image_export
