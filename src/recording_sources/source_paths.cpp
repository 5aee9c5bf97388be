/*
 * Checks and compares the paths of recording folders, and derives the version text that shows
 * whether a file has changed. Comparisons work on lists of components, which are views into the
 * caller's text and must not outlive it. The full check walks from the path up to "/" looking for
 * links, then resolves the path and requires the result to be that same path. Failures come back
 * as error codes without errno.
 */
#include "recording_sources/source_paths.h"

#include "media_store/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace recording_sources {
namespace {

constexpr std::size_t kNameChars = 180;

std::string join_components(const std::vector<std::string_view>& components, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += '/';
        path += components[i];
    }
    return path.empty() ? "/" : path;
}

} // namespace

common::Error source_error(std::string_view code) {
    return common::make_error(std::string(code));
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // The loop also runs with start equal to the size, where substr gives an empty component that
    // is dropped: "/a//b/" yields "a" and "b".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    return components;
}

bool same_path(std::string_view a, std::string_view b) {
    // The components lose the leading slash, so without the first test "a/b" would equal "/a/b".
    return a.starts_with('/') == b.starts_with('/') && path_components(a) == path_components(b);
}

bool path_begins_with(std::string_view path, std::string_view folder) {
    if (path.starts_with('/') != folder.starts_with('/'))
        return false;
    auto inner = path_components(path);
    auto outer = path_components(folder);
    // The size test must come first, because std::equal reads as many elements of `inner` as
    // `outer` has.
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string display_name(std::string_view name) {
    std::u32string scalars = media_store::decode_scalars(name);
    // The cut is made on decoded scalars, so it cannot split a UTF-8 sequence.
    if (scalars.size() > kNameChars)
        scalars.resize(kNameChars);
    return media_store::encode_scalars(scalars);
}

std::string_view last_component(std::string_view path) {
    auto components = path_components(path);
    return components.empty() ? std::string_view() : components.back();
}

common::Result<void> reject_symlink_ancestors(std::string_view path) {
    if (!path.starts_with('/'))
        return source_error(kSymlinkRejected);
    auto components = path_components(path);
    // The test decrements before the body runs: for "/a/b" the count starts at 3 and the body sees
    // 2, 1 and 0, which examines "/a/b", "/a" and "/".
    for (std::size_t count = components.size() + 1; count-- > 0;) {
        std::string entry = join_components(components, count);
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0)
            return source_error(kSourceUnavailable);
        if (S_ISLNK(info.st_mode))
            return source_error(kSymlinkRejected);
    }
    return {};
}

common::Result<std::string> canonical_path(std::string_view path) {
    std::string text(path);
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return source_error(kSourceUnavailable);
    return std::string(resolved.get());
}

common::Result<void> check_recording_source_path(std::string_view path) {
    TRY(reject_symlink_ancestors(path));
    TRY_ASSIGN(std::string canonical, canonical_path(path));
    // A ".." counts as a component, so "/a/../b" is refused here even without a link, since it
    // resolves to "/b".
    if (!same_path(canonical, path))
        return source_error(kSymlinkRejected);
    std::string text(path);
    struct stat info {};
    if (::lstat(text.c_str(), &info) != 0)
        return source_error(kSourceUnavailable);
    if (S_ISLNK(info.st_mode))
        return source_error(kSymlinkRejected);
    return {};
}

std::optional<std::uint64_t> modified_millis(const struct stat& info) {
    // A negative second count would wrap to a huge number in the cast below.
    if (info.st_mtim.tv_sec < 0)
        return std::nullopt;
    // The division drops the part below a millisecond: 12 s and 345,678,901 ns give 12,345.
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

common::Result<std::string> recording_item_version(const struct stat& info) {
    auto millis = modified_millis(info);
    if (!millis)
        return source_error(kSourceUnavailable);
    return std::to_string(static_cast<std::uint64_t>(info.st_size)) + ":" + std::to_string(*millis);
}

} // namespace recording_sources
