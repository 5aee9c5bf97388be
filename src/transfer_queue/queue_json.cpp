/*
 * Gives the queues forgiving field reads, a strict comparison, and JSON text in and out. The field
 * readers rest on `member`, which answers nullptr for a missing key as for a non-object, so an odd
 * record yields defaults and not exceptions. Parsing and writing turn the library's failures into
 * Result errors.
 */
#include "transfer_queue/queue_json.h"

#include "common/sha256.h"
#include "transfer_queue/queue_codes.h"

namespace transfer_queue {

const json* member(const json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    // The pointer leads into `value` itself, so it lasts only while that object lives and keeps
    // the field.
    return found == value.end() ? nullptr : &*found;
}

std::uint64_t field_u64(const json& value, std::string_view key) {
    const json* field = member(value, key);
    if (!field)
        return 0;
    // Asked first because a signed read would turn values above 2^63 - 1 negative.
    if (field->is_number_unsigned())
        return field->get<std::uint64_t>();
    // Reached by signed values: negative ones read as 0, while a non-negative one, as code may
    // have set it, keeps its value.
    if (field->is_number_integer()) {
        std::int64_t signed_value = field->get<std::int64_t>();
        return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
    }
    return 0;
}

common::Result<json> parse_relay_answer(std::string_view body) {
    if (common::nests_deeper_than(body, kAnswerDepth))
        return fail(codes::kInvalidResponse);
    json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return fail(codes::kInvalidResponse);
    return value;
}

std::string field_str(const json& value, std::string_view key) {
    const json* field = member(value, key);
    return field && field->is_string() ? field->get<std::string>() : std::string();
}

bool field_true(const json& value, std::string_view key) {
    const json* field = member(value, key);
    return field && field->is_boolean() && field->get<bool>();
}

bool field_null(const json& value, std::string_view key) {
    const json* field = member(value, key);
    return !field || field->is_null();
}

namespace {

bool is_integer(const json& value) {
    return value.is_number_integer(); // unsigned included
}

bool integers_equal(const json& a, const json& b) {
    if (a.is_number_unsigned() && b.is_number_unsigned())
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed, one unsigned: parsed values are signed only when negative.
    const json& signed_one = a.is_number_unsigned() ? b : a;
    const json& unsigned_one = a.is_number_unsigned() ? a : b;
    std::int64_t s = signed_one.get<std::int64_t>();
    // The sign test must come first, as -1 cast to unsigned would equal 2^64 - 1.
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
}

} // namespace

bool json_equal(const json& a, const json& b) {
    // Settled before the type test below, because the same number may be stored as signed in one
    // value and unsigned in the other, which are two different types.
    if (is_integer(a) || is_integer(b))
        return is_integer(a) && is_integer(b) && integers_equal(a, b);
    if (a.is_number_float() || b.is_number_float())
        return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // Both objects iterate in key order and have the same size, so stepping through them
        // together pairs equal keys, and the first difference decides.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value()))
                return false;
        return true;
    }
    return a == b; // null, boolean, string, binary
}

bool field_equal(const json& a, std::string_view a_key, const json& b, std::string_view b_key) {
    static const json null_value = nullptr;
    const json* fa = member(a, a_key);
    const json* fb = member(b, b_key);
    return json_equal(fa ? *fa : null_value, fb ? *fb : null_value);
}

common::Result<std::string> compact_json(const json& value) {
    try {
        // dump throws on a string that is not UTF-8; catching it here leaves callers only a Result
        // to check.
        return value.dump();
    } catch (const json::exception&) {
        return common::make_error(std::string(codes::kUploadStorageError));
    }
}

std::string sha256_hex(std::string_view bytes) {
    common::Sha256 sha;
    sha.update(bytes);
    // A digest that could not be made comes back as empty text, not as an error.
    return sha.hex().value_or(std::string());
}

// Empty text passes, so a required length is for the caller to check.
bool all_base64url(std::string_view text) {
    for (unsigned char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace transfer_queue
