/*
 * Turns any proposed name into one that Windows accepts in a save dialog. The steps run in a fixed
 * order: the device-name check comes last, on the text before the first dot, so "con .txt" becomes
 * "_con .txt".
 */
#include "media_store/file_operations.h"

#include <array>

namespace media_store {
namespace {

constexpr std::string_view kBlankFileName = "未命名文件";

// Device names that Windows reserves whatever the extension; compared upper-case.
bool is_reserved_device_name(std::string stem) {
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN",    "AUX",
                                                        "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view name : kFixed)
        if (stem == name)
            return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1)
        return digit[0] >= '1' && digit[0] <= '9';
    // In UTF-8 a superscript digit takes more than one byte, so these are compared as strings.
    return digit == "¹" || digit == "²" || digit == "³";
}

} // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string text = limit_file_name(name);
    for (char& c : text)
        if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|')
            c = '_';
    // Runs after the replacements and may empty the text, as "..." does, hence the fallback name
    // below.
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        return std::string(kBlankFileName);
    if (is_reserved_device_name(text.substr(0, text.find('.'))))
        return "_" + text;
    return text;
}

} // namespace media_store
