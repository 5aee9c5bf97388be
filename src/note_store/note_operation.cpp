/*
 * Checks that an operation's JSON text describes a given note. parse_operation turns the text into
 * a value, member looks up its keys, and the small comparers test type and value together, so
 * check_note_operation can refuse at the first mismatch without any exception for malformed input.
 */
#include "note_store/note_store.h"
#include "note_store/operation_json.h"

#include "common/json_depth.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace note_store {
namespace detail {

using nlohmann::json;

json parse_operation(std::string_view text) {
    // The reader would skip a byte order mark, which is no JSON white space.
    if (text.starts_with("\xEF\xBB\xBF") || common::nests_deeper_than(text))
        return json(json::value_t::discarded);
    // Malformed text gives a discarded value instead of an exception, so callers must ask
    // is_discarded before they use the result.
    return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A missing key and a value that is no object both read as null, just like a key written as null.
// The reference otherwise points into `value`, which must outlive it.
const json& member(const json& value, const char* key) {
    static const json null_value;
    if (!value.is_object())
        return null_value;
    auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

bool is_string_equal(const json& value, const std::string& expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

} // namespace detail

namespace {

using nlohmann::json;

common::Error invalid() {
    return common::make_error(kInvalidOperation);
}

// The reader keeps a number written with a fraction or an exponent as a float, even when its
// value is whole, so only its two integer kinds count; an unsigned one must fit 63 bits.
std::optional<int64_t> integer(const json& value) {
    // Asked first because is_number_integer also holds for unsigned numbers. The reader keeps 5 as
    // unsigned and -5 as signed; 9223372036854775807 still fits, one more gives no value, and so
    // do 5.0 and 5e0.
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

bool is_integer_equal(const json& value, int64_t expected) {
    auto number = integer(value);
    return number && *number == expected;
}

} // namespace

common::Result<void> check_note_operation(const requests::Note& note,
                                          std::string_view operation_json) {
    using detail::is_string_equal;
    using detail::member;

    // Kept in a local because the references taken from member below point into it.
    json operation = detail::parse_operation(operation_json);
    if (operation.is_discarded())
        return invalid();
    if (note.id.empty() || note.purged_at)
        return invalid();

    const json& op_id = member(operation, "opId");
    if (!op_id.is_string() || op_id.get_ref<const std::string&>().empty())
        return invalid();
    if (!is_string_equal(member(operation, "noteId"), note.id))
        return invalid();
    if (!is_string_equal(member(operation, "body"), note.body))
        return invalid();
    if (!is_integer_equal(member(operation, "createdAt"), note.created_at))
        return invalid();
    if (!is_integer_equal(member(operation, "updatedAt"), note.updated_at))
        return invalid();
    // With no deletion time on the note, an absent deletedAt passes as well as a null one. With
    // 500 on the note, only the integer 500 passes, not 500.0 or "500".
    const json& deleted_at = member(operation, "deletedAt");
    if (note.deleted_at ? !is_integer_equal(deleted_at, *note.deleted_at) : !deleted_at.is_null())
        return invalid();
    const json& pinned = member(operation, "pinned");
    // The type is tested before the value is read, so 1 or "true" is refused rather than
    // converted.
    if (!pinned.is_boolean() || pinned.get<bool>() != note.pinned)
        return invalid();
    return {};
}

} // namespace note_store
