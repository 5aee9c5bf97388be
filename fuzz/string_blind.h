// Decoding looks at the kind of a string, never inside it, except for the two cache purpose
// words. So a fault text must stay the same when every other string value is replaced: if it
// changed, it would be carrying a value (perhaps the vault key or the token) back to the page.
#pragma once

#include <nlohmann/json.hpp>

namespace fuzzing {

inline nlohmann::json blind_strings(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        auto out = nlohmann::json::object();
        for (auto member = value.begin(); member != value.end(); ++member)
            out[member.key()] = blind_strings(*member);
        return out;
    }
    case nlohmann::json::value_t::array: {
        auto out = nlohmann::json::array();
        for (const auto& element : value)
            out.push_back(blind_strings(element));
        return out;
    }
    case nlohmann::json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "chunk" || text == "download")
            return value;
        return "~";
    }
    default:
        return value;
    }
}

} // namespace fuzzing
