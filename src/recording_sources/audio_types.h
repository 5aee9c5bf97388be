// Which files a scan takes for recordings: by the extension after the last dot (none when the
// only dot is the first character), with ASCII letters compared in lower case.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace recording_sources {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAudioTypes{{
    {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"amr", "audio/amr"},
    {"flac", "audio/flac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
}};

inline std::optional<std::string_view> audio_mime_for_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [known, mime] : kAudioTypes)
        if (extension == known)
            return mime;
    return std::nullopt;
}

inline bool is_audio_mime(std::string_view mime) {
    for (const auto& type : kAudioTypes)
        if (type.second == mime)
            return true;
    return false;
}

} // namespace recording_sources
