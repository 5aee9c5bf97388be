/*
 * Checks a staged image, proposes a file name for it and copies it to a place the user picks.
 * native_image_save runs save_image in a media task, shows the save dialog outside it, then runs a
 * second task that repeats the check and exports. The image type comes from the leading bytes and
 * must agree with the recorded MIME type; the same detection supplies the extension of the
 * suggested name. Failures travel back as short error codes, while a dialog without a destination
 * is a normal answer.
 */
#include "image_export/image_export.h"

#include "common/unique_fd.h"

#include "media_store/file_operations.h"
#include "media_store/utf8.h"
#include "native_media/media_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace image_export {
namespace {

using media_store::NativeFileStore;

constexpr const char* kSaveTitle = "保存图片（请选择新文件名）";
constexpr std::uint64_t kMaxImageLength = 8'388'608;
// Counted in code points, not UTF-8 bytes, since the stem is cut while still a u32string.
constexpr std::size_t kStemLimit = 160;
constexpr std::u32string_view kDefaultStem = U"Tarnwick图片";

common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

// Besides control characters these are the path separators and the characters Windows forbids in
// file names.
bool is_dropped_from_name(char32_t c) {
    return media_store::is_control_character(c) || c == U'/' || c == U'\\' || c == U'<' ||
           c == U'>' || c == U':' || c == U'"' || c == U'|' || c == U'?' || c == U'*';
}

void trim_white_space(std::u32string& text) {
    while (!text.empty() && media_store::is_white_space(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && media_store::is_white_space(text[start]))
        ++start;
    text.erase(0, start);
}

bool is_dot_or_blank(char32_t c) {
    return c == U'.' || c == U' ';
}

} // namespace

std::optional<ImageType> sniff_image_type(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8)))
        return ImageType{"image/png", "png"};
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return ImageType{"image/jpeg", "jpg"};
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
        return ImageType{"image/gif", "gif"};
    // RIFF is shared with formats such as WAV, so the form type at offset 8 decides; bytes 4 to 7
    // hold a length and are skipped. The size test comes first because substr throws when the
    // offset lies past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return ImageType{"image/webp", "webp"};
    return std::nullopt;
}

std::string suggest_image_file_name(std::string_view record_name, std::string_view extension) {
    std::u32string text;
    for (char32_t c : media_store::decode_scalars(record_name))
        if (!is_dropped_from_name(c))
            text.push_back(c);
    // White space goes first so that dots hidden behind it are reached. " ..photo.final.png "
    // becomes "photo.final.png", and with the extension "jpg" the name ends up as
    // "photo.final.jpg".
    trim_white_space(text);
    while (!text.empty() && is_dot_or_blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && is_dot_or_blank(text[start]))
        ++start;
    text.erase(0, start);

    // Only the last extension is cut. Without a dot rfind gives npos and substr keeps the whole
    // text.
    std::u32string stem = text.substr(0, text.rfind(U'.'));
    if (stem.size() > kStemLimit)
        stem.resize(kStemLimit);
    // Cutting the extension or the length can expose new trailing blanks or dots: "a .png" leaves
    // "a ".
    trim_white_space(stem);
    while (!stem.empty() && is_dot_or_blank(stem.back()))
        stem.pop_back();
    // Names made up only of dropped characters, dots or blanks end here.
    if (stem.empty())
        stem = kDefaultStem;
    std::string name = media_store::encode_scalars(stem) + "." + std::string(extension);
    return media_store::sanitize_file_name(name);
}

common::Result<PreparedImage> save_image(const NativeFileStore& store, std::string_view handle) {
    TRY_ASSIGN(media_store::MediaFile record, media_store::stat_native_file(store, handle));
    // Only finished files staged for download qualify; other cache files are refused even with a
    // valid handle.
    if (!record.complete || record.cache_purpose != media_store::CachePurpose::download)
        return fail("image_save_invalid_source");
    if (record.byte_length < 1 || record.byte_length > kMaxImageLength)
        return fail("image_save_invalid_size");
    auto path = media_store::native_file_path(store.root(), handle, "bin");
    if (!path)
        return fail("image_save_source_unavailable");
    // O_NOFOLLOW makes the open fail if the last path element is a symbolic link.
    common::UniqueFd bytes(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!bytes.valid())
        return fail("image_save_source_unavailable");
    struct stat info {};
    if (::fstat(bytes.get(), &info) != 0)
        return fail("image_save_source_unavailable");
    // The size is read from the open descriptor, so it belongs to the same file whose first bytes
    // are read next.
    if (static_cast<std::uint64_t>(info.st_size) != record.byte_length)
        return fail("image_save_invalid_size");
    char first[12];
    ssize_t got;
    do {
        got = ::read(bytes.get(), first, sizeof(first));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return fail("image_save_source_unavailable");
    auto type = sniff_image_type(std::string_view(first, static_cast<std::size_t>(got)));
    // A PNG recorded as image/jpeg is refused, and so is a file too short to show a signature.
    if (!type || type->mime != record.mime)
        return fail("image_save_invalid_format");
    std::string name = suggest_image_file_name(record.name, type->extension);
    return PreparedImage{std::move(record), std::move(name)};
}

common::Result<nlohmann::ordered_json> native_image_save(shell::AppHandle& app,
                                                         requests::HandleRequest request) {
    // This first pass exists for the early errors and the suggested name; its record is not used
    // for the copy.
    auto prepared = native_media::run_media_task(
        app, [&](NativeFileStore& store) { return save_image(store, request.handle); });
    if (!prepared)
        return common::make_error(prepared.error());
    // No lock is held while the dialog is open; everything is checked again before the copy.
    auto destination = app.file_dialogs()->save_file(kSaveTitle, prepared->suggested_name);
    if (!destination)
        return nlohmann::ordered_json{{"saved", false}, {"destination", "file"}};
    auto saved =
        native_media::run_media_task(app, [&](NativeFileStore& store) -> common::Result<bool> {
            // The staged file may have changed or gone while the dialog was open. The prepared
            // result is dropped; only a failure matters.
            TRY(save_image(store, request.handle));
            if (!media_store::export_native_file(store, request.handle, *destination))
                return fail("image_save_failed");
            return true;
        });
    if (!saved)
        return common::make_error(saved.error());
    return nlohmann::ordered_json{{"saved", true}, {"destination", "file"}};
}

} // namespace image_export
