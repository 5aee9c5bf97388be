// JSON text of a value, byte for byte what nlohmann writes with dump(-1, ' ', false, strict),
// without its cost on long answers: the library writes a string one character at a time into
// an output it grows by doubling, a third of the shell's time for a select of a few hundred
// notes. Runs of plain characters are copied whole here and the output is reserved once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// True where every byte is printable ASCII or DEL and none is '"' or '\\': the same text inside
// a JSON string literal and out of it.
bool is_plain_json_text(std::string_view text);

namespace detail {

// Appends `text` as a JSON string literal, quotes included, escaped as the library escapes;
// false, with `out` left partly written, where `text` is not UTF-8.
bool append_json_string(std::string& out, std::string_view text);

template <typename Json> std::size_t estimated_json_size(const Json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return value.template get_ref<const typename Json::string_t&>().size() + 2;
    case nlohmann::json::value_t::array: {
        std::size_t size = 2;
        for (const auto& item : value)
            size += estimated_json_size(item) + 1;
        return size;
    }
    case nlohmann::json::value_t::object: {
        std::size_t size = 2;
        for (auto member = value.begin(); member != value.end(); ++member)
            size += member.key().size() + 4 + estimated_json_size(*member);
        return size;
    }
    default:
        return 8;
    }
}

// False where a string is not UTF-8.
template <typename Json> bool append_json_value(std::string& out, const Json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return append_json_string(out, value.template get_ref<const typename Json::string_t&>());
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            if (!append_json_value(out, item))
                return false;
        }
        out += ']';
        return true;
    }
    case nlohmann::json::value_t::object: {
        out += '{';
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (member != value.begin())
                out += ',';
            if (!append_json_string(out, member.key()))
                return false;
            out += ':';
            if (!append_json_value(out, *member))
                return false;
        }
        out += '}';
        return true;
    }
    case nlohmann::json::value_t::null:
        out += "null";
        return true;
    case nlohmann::json::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return true;
    default:
        // Numbers and binary values are short, and their forms are the library's own.
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return true;
    }
}

} // namespace detail

// The text of `value`; where a string is not UTF-8, the library's own dump runs and throws its
// type_error, so failures read as they always have.
template <typename Json> std::string dump_json(const Json& value) {
    std::string text;
    std::size_t estimate = detail::estimated_json_size(value);
    text.reserve(estimate + estimate / 16 + 16);
    if (!detail::append_json_value(text, value))
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    return text;
}

} // namespace common
