/*
 * Turns the JSON arguments of the program's commands into typed records, driven by one table of
 * fields per record. decode passes the tree to decode_record, which picks the object or the array
 * form; both walk the record's Shape and hand each value to the read overload for the member's
 * type. A nested note goes back through decode_record. The first fault stops the work, and each
 * level puts its field or element in front of the text, so the fault gives the path to the bad
 * value. Whether the caller's tree is const decides if strings are copied or moved.
 */
#include "lib/requests/records.h"

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace requests {
namespace {

using nlohmann::json;
using Fault = common::Result<void>;

// Consulted by the object form only; the array form has no keys and faults surplus elements
// whatever is chosen here.
enum class UnknownKeys { ignore, refuse };

// Judges by the member's type alone: std::optional itself matches, and anything else counts as not
// optional.
template <typename T> constexpr bool is_optional = false;
template <typename T> constexpr bool is_optional<std::optional<T>> = true;

// Ties a JSON key to a member of the record. The key is a view, so its text must outlive the
// table, as the string literals below do.
template <typename Record, typename Member> struct Field {
    std::string_view key;
    Member Record::*member;
    bool defaulted = false; // absent means the member's initial value; null is still refused
};

// Deduces both types from the member pointer, so the tables need not spell them out.
template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member, false};
}

// For a member that is not optional yet may be left out of an object. The array form takes no
// notice of this: serverRevision must still fill its place there.
template <typename Record, typename Member>
constexpr Field<Record, Member> defaulted_field(std::string_view key, Member Record::*member) {
    return {key, member, true};
}

// Asked only about keys that an object did not hold. Null is a separate matter, accepted or
// refused by the read overload for the member's type.
template <typename Record, typename Member>
constexpr bool is_required(const Field<Record, Member>& f) {
    return !is_optional<Member> && !f.defaulted;
}

// One specialisation per record: its name in faults, whether it refuses unknown keys, whether
// the array form may leave out its last field, and its fields in declaration order.
template <typename Record> struct Shape;

template <> struct Shape<Note> {
    static constexpr std::string_view name = "Note";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    // An array of 8 or 9 elements is accepted; with 8, purged_at keeps its initial value.
    static constexpr bool last_may_be_left_out = true;
    // The order here is the order of the array form: pinned, for example, is read from element 5.
    // Moving or inserting an entry changes the meaning of arrays already in use, while objects are
    // still matched by key.
    static constexpr auto fields = std::tuple{
        field("id", &Note::id),
        field("body", &Note::body),
        field("createdAt", &Note::created_at),
        field("updatedAt", &Note::updated_at),
        field("deletedAt", &Note::deleted_at),
        field("pinned", &Note::pinned),
        defaulted_field("serverRevision", &Note::server_revision),
        field("syncedBody", &Note::synced_body),
        field("purgedAt", &Note::purged_at),
    };
};

template <> struct Shape<SaveRequest> {
    static constexpr std::string_view name = "SaveRequest";
    // A misspelt key is dropped without a fault; it shows only if the field it stood for is
    // required and is then reported missing.
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("note", &SaveRequest::note),
        field("operationJson", &SaveRequest::operation_json),
        field("expectedOperationJson", &SaveRequest::expected_operation_json),
    };
};

template <> struct Shape<SyncCommitRequest> {
    static constexpr std::string_view name = "SyncCommitRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    // The array form needs all four elements, so an optional field without a value still takes up
    // its place as null.
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("note", &SyncCommitRequest::note),
        field("expectedNote", &SyncCommitRequest::expected_note),
        field("expectedOperationJson", &SyncCommitRequest::expected_operation_json),
        field("nextOperationJson", &SyncCommitRequest::next_operation_json),
    };
};

template <> struct Shape<ImportRequest> {
    static constexpr std::string_view name = "ImportRequest";
    // One extra key fails the whole request. The fault repeats that key and lists the known ones,
    // but leaves out the value sent with it.
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("sessionId", &ImportRequest::session_id),
        field("serverUrl", &ImportRequest::server_url),
        field("serverToken", &ImportRequest::server_token),
        field("vaultKey", &ImportRequest::vault_key),
    };
};

template <> struct Shape<DropRequest> {
    static constexpr std::string_view name = "DropRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    // A single field still makes a one-element tuple, so std::apply and std::get work as they do
    // for the longer tables.
    static constexpr auto fields = std::tuple{field("dropId", &DropRequest::drop_id)};
};

template <> struct Shape<HandleRequest> {
    static constexpr std::string_view name = "HandleRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("handle", &HandleRequest::handle)};
};

template <> struct Shape<native_media::WriteRequest> {
    using R = native_media::WriteRequest;
    // markdown_store has a record of the same bare name. In a length fault the expected count, 3
    // here and 4 there, tells the two apart.
    static constexpr std::string_view name = "WriteRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("handle", &R::handle),
        field("offset", &R::offset),
        field("dataBase64", &R::data_base64),
    };
};

template <> struct Shape<CreateRequest> {
    static constexpr std::string_view name = "CreateRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("name", &CreateRequest::name),
        field("mime", &CreateRequest::mime),
        field("byteLength", &CreateRequest::byte_length),
        field("purpose", &CreateRequest::purpose),
    };
};

template <> struct Shape<PruneRequest> {
    static constexpr std::string_view name = "PruneRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields =
        std::tuple{field("referencedHandles", &PruneRequest::referenced_handles)};
};

template <> struct Shape<ShareRequest> {
    static constexpr std::string_view name = "ShareRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("shareId", &ShareRequest::share_id)};
};

template <> struct Shape<native_media::ReadRequest> {
    using R = native_media::ReadRequest;
    static constexpr std::string_view name = "ReadRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("handle", &R::handle),
        field("offset", &R::offset),
        field("length", &R::length),
    };
};

template <> struct Shape<RecordingRequest> {
    static constexpr std::string_view name = "RecordingRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    // One element leaves shortcut_request_id at its initial value; with two, the second goes
    // through read like any other.
    static constexpr bool last_may_be_left_out = true;
    static constexpr auto fields = std::tuple{
        field("recordingId", &RecordingRequest::recording_id),
        field("shortcutRequestId", &RecordingRequest::shortcut_request_id),
    };
};

template <> struct Shape<PhotoRequest> {
    static constexpr std::string_view name = "PhotoRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("recordingId", &PhotoRequest::recording_id),
        field("photoId", &PhotoRequest::photo_id),
    };
};

template <> struct Shape<SourceAddRequest> {
    static constexpr std::string_view name = "SourceAddRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("kind", &SourceAddRequest::kind)};
};

template <> struct Shape<SourceRequest> {
    static constexpr std::string_view name = "SourceRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("sourceId", &SourceRequest::source_id)};
};

template <> struct Shape<SourceImportRequest> {
    static constexpr std::string_view name = "SourceImportRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("sourceId", &SourceImportRequest::source_id),
        field("itemId", &SourceImportRequest::item_id),
    };
};

template <> struct Shape<UpdateRequest> {
    static constexpr std::string_view name = "UpdateRequest";
    // Keys are compared byte for byte, so "Action" is refused as unknown, with the four known keys
    // listed in the fault.
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("action", &UpdateRequest::action),
        field("version", &UpdateRequest::version),
        field("intent", &UpdateRequest::intent),
        field("code", &UpdateRequest::code),
    };
};

template <> struct Shape<DefaultHandlerRequest> {
    static constexpr std::string_view name = "DefaultHandlerRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("action", &DefaultHandlerRequest::action)};
};

template <> struct Shape<OpenRequest> {
    static constexpr std::string_view name = "OpenRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("ticketId", &OpenRequest::ticket_id)};
};

template <> struct Shape<ConfigRequest> {
    static constexpr std::string_view name = "ConfigRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("action", &ConfigRequest::action)};
};

template <> struct Shape<RootRequest> {
    static constexpr std::string_view name = "RootRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("rootId", &RootRequest::root_id)};
};

template <> struct Shape<markdown_store::ReadRequest> {
    using R = markdown_store::ReadRequest;
    static constexpr std::string_view name = "ReadRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("rootId", &R::root_id),
        field("path", &R::path),
        field("expectedVersion", &R::expected_version),
    };
};

template <> struct Shape<markdown_store::WriteRequest> {
    using R = markdown_store::WriteRequest;
    static constexpr std::string_view name = "WriteRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("rootId", &R::root_id),
        field("path", &R::path),
        field("body", &R::body),
        field("expectedHash", &R::expected_hash),
    };
};

template <> struct Shape<TrashRequest> {
    static constexpr std::string_view name = "TrashRequest";
    // RenameRequest opens with the same three fields but refuses unknown keys, while here an extra
    // key such as "newPath" is passed over.
    static constexpr UnknownKeys unknown = UnknownKeys::ignore;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("rootId", &TrashRequest::root_id),
        field("path", &TrashRequest::path),
        field("expectedHash", &TrashRequest::expected_hash),
    };
};

template <> struct Shape<RenameRequest> {
    static constexpr std::string_view name = "RenameRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{
        field("rootId", &RenameRequest::root_id),
        field("path", &RenameRequest::path),
        field("expectedHash", &RenameRequest::expected_hash),
        field("newPath", &RenameRequest::new_path),
    };
};

template <> struct Shape<RevealNoteRequest> {
    static constexpr std::string_view name = "RevealNoteRequest";
    static constexpr UnknownKeys unknown = UnknownKeys::refuse;
    static constexpr bool last_may_be_left_out = false;
    static constexpr auto fields = std::tuple{field("noteId", &RevealNoteRequest::note_id)};
};

// What a value is, for faults. Only its kind: a request may hold the vault key or the token.
std::string found(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::number_integer:
        // The signed kind alone does not prove a negative number, so the sign is looked at.
        return value.get<int64_t>() < 0 ? "a negative integer" : "an integer";
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a floating-point number";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    case json::value_t::binary:
        return "binary data";
    case json::value_t::discarded:
        return "a discarded value";
    }
    return "an unknown value";
}

// Builds the common fault text: a null where text is needed gives "invalid type: null, expected a
// string".
common::Error wrong_type(const json& value, std::string_view expected) {
    return common::make_error("invalid type: " + found(value) + ", expected " +
                              std::string(expected));
}

// Declared ahead because the read overload for Note calls it, while its own body depends on the
// read overloads below.
template <typename Record, typename Json> common::Result<Record> decode_record(Json& value);

// Chosen for a const tree: the text is copied and the tree stays as it was. An empty string is
// accepted.
Fault read(const json& value, std::string& out) {
    if (!value.is_string())
        return wrong_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return {};
}

// From a tree the caller gives up: the string is moved, not copied (a file piece is 1.4 MB).
Fault read(json& value, std::string& out) {
    // The type is checked before the move, so a refused value is left untouched. After a move the
    // tree still holds a string there, but its content can no longer be relied on.
    if (!value.is_string())
        return wrong_type(value, "a string");
    out = std::move(value.get_ref<std::string&>());
    return {};
}

// Accepts the two integer kinds of the JSON library and nothing else: 1.0 is a floating-point
// number and is refused, as is "1".
Fault read(const json& value, int64_t& out) {
    switch (value.type()) {
    case json::value_t::number_integer:
        out = value.get<int64_t>();
        return {};
    case json::value_t::number_unsigned: {
        auto number = value.get<uint64_t>();
        // The limit is cast to unsigned so that both sides compare as unsigned.
        // 9223372036854775807 passes, and 9223372036854775808 is refused before the cast below
        // could change its value.
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return common::make_error(
                "invalid value: an integer above 2^63 - 1, expected a signed 64-bit integer");
        out = static_cast<int64_t>(number);
        return {};
    }
    default:
        return wrong_type(value, "a signed 64-bit integer");
    }
}

// Covers 0 to 2^64 - 1. The JSON library reads a larger integer as floating point, so such a
// number ends in the default branch as a wrong type.
Fault read(const json& value, uint64_t& out) {
    switch (value.type()) {
    case json::value_t::number_unsigned:
        out = value.get<uint64_t>();
        return {};
    case json::value_t::number_integer: {
        // The reader gives negatives this kind; a tree built in code may hold a positive one.
        auto number = value.get<int64_t>();
        // Must come before the cast, which would turn -1 into 2^64 - 1.
        if (number < 0)
            return common::make_error(
                "invalid value: a negative integer, expected an unsigned 64-bit integer");
        out = static_cast<uint64_t>(number);
        return {};
    }
    default:
        return wrong_type(value, "an unsigned 64-bit integer");
    }
}

// Takes only true and false; 0, 1 and "true" are wrong types.
Fault read(const json& value, bool& out) {
    if (!value.is_boolean())
        return wrong_type(value, "a boolean");
    out = value.get<bool>();
    return {};
}

// Serves both kinds of tree: elements of a const tree are const and get copied, while those of a
// mutable tree have their text moved out.
template <typename Json> Fault read(Json& value, std::vector<std::string>& out) {
    if (!value.is_array())
        return wrong_type(value, "a list of strings");
    // Clearing first makes the result exactly the list that was sent. An empty array is valid and
    // gives an empty list.
    out.clear();
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // Checked ahead of read so that the fault can name the position: ["a", 7] gives "element
        // 1: invalid type: an integer, expected a string". It also rules out the only way the
        // string read below can fail, which is why that result is dropped.
        if (!value[i].is_string())
            return common::make_error("element " + std::to_string(i) + ": " +
                                      wrong_type(value[i], "a string").text);
        std::string element;
        (void)read(value[i], element);
        out.push_back(std::move(element));
    }
    return {};
}

// The nested note may itself be an object or an array. A fault in it already carries the inner
// field or element, and the enclosing record adds its own in front.
template <typename Json> Fault read(Json& value, Note& out) {
    auto note = decode_record<Note>(value);
    if (!note)
        return common::make_error(note.error());
    out = std::move(note).value();
    return {};
}

// Accepts two spellings of a variant, the plain string "chunk" and the object {"chunk": null}. A
// fault about an unknown name lists the allowed ones without repeating what was sent.
Fault read(const json& value, CachePurpose& out) {
    constexpr std::string_view expected = "`chunk` or `download`";
    // Writes out only for a known name. The match is exact, so "Chunk" is unknown.
    auto variant = [&out](std::string_view name) {
        if (name == "chunk")
            out = CachePurpose::chunk;
        else if (name == "download")
            out = CachePurpose::download;
        else
            return false;
        return true;
    };
    if (value.is_string()) {
        if (!variant(value.get_ref<const std::string&>()))
            return common::make_error("unknown variant, expected " + std::string(expected));
        return {};
    }
    if (value.is_object()) {
        // An empty object has no first member to look at, so the count must be checked before
        // begin() is used.
        if (value.size() != 1)
            return common::make_error("invalid value: an object with " +
                                      std::to_string(value.size()) + " members, expected " +
                                      std::string(expected));
        auto member = value.begin();
        if (!variant(member.key()))
            return common::make_error("unknown variant, expected " + std::string(expected));
        // The name is judged before its value: {"chunk": 1} faults on the integer, but {"x": 1} on
        // the name. By now out is already set, and the callers drop it on a fault.
        if (!member->is_null())
            return common::make_error("invalid type: " + found(*member) +
                                      " as the variant's value, expected null");
        return {};
    }
    return wrong_type(value, expected);
}

// The overloads used for the inner type must be declared above this template; for a string or an
// integer, lookup at instantiation would not find a later one.
template <typename Json, typename T> Fault read(Json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    // The value is read into a local, so out changes only on null or on success.
    T inner{};
    auto fault = read(value, inner);
    if (!fault)
        return fault;
    out = std::move(inner);
    return {};
}

template <typename Record, typename Member, typename Json>
Fault read_field(const Field<Record, Member>& f, Json& value, Record& record) {
    // The member's type and the constness of Json select the overload. A member of a type without
    // one does not compile.
    return read(value, record.*(f.member));
}

template <typename S> std::string field_list() {
    std::string list;
    // The fold runs in table order and puts a comma before each key but the first.
    std::apply(
        [&list](const auto&... f) {
            ((list += (list.empty() ? "`" : ", `") + std::string(f.key) + "`"), ...);
        },
        S::fields);
    return list;
}

// Gives "8 or 9" for Note, "1 or 2" for RecordingRequest and "4" for RenameRequest.
template <typename S> std::string expected_elements() {
    constexpr size_t count = std::tuple_size_v<decltype(S::fields)>;
    if (S::last_may_be_left_out)
        return std::to_string(count - 1) + " or " + std::to_string(count);
    return std::to_string(count);
}

// Looks up each sent member in the table, then checks which fields were not met. A wrong type or a
// refused key is therefore reported ahead of a missing field.
template <typename Record, typename Json, size_t... I>
common::Result<Record> decode_object(Json& value, std::index_sequence<I...>) {
    using S = Shape<Record>;
    constexpr size_t count = sizeof...(I);
    // Value-initialised, so a field that is not sent keeps the member's own initial value or,
    // where it has none, is zero or empty.
    Record record{};
    // One mark per table entry, by position. A key sent with null is marked as well, which keeps
    // null apart from absent.
    std::array<bool, count> seen{};
    // The reader's objects hold each key once (the last value of a repeated one), sorted by
    // bytes, so members are met in ascending key order.
    for (auto member = value.begin(); member != value.end(); ++member) {
        const std::string& key = member.key();
        bool known = false;
        Fault fault;
        // The fold below calls this for every table entry; once one has matched, known makes the
        // remaining calls return at once.
        auto visit = [&](const auto& f, size_t index) {
            if (known || key != f.key)
                return;
            known = true;
            seen[index] = true;
            // Only the member's value can be moved from here. The key belongs to the object and
            // stays valid for the fault text.
            fault = read_field(f, *member, record);
            if (!fault)
                fault = common::make_error("field `" + key + "`: " + fault.error());
        };
        (visit(std::get<I>(S::fields), I), ...);
        if (!fault)
            return common::make_error(fault.error());
        // Decided after the whole table was tried. Under ignore the member is skipped and its
        // value is never examined.
        if (!known && S::unknown == UnknownKeys::refuse)
            return common::make_error("unknown field `" + key + "`, expected one of " +
                                      field_list<S>());
    }
    std::string missing;
    // Keeps the first hit only, so when several required fields are absent the one declared first
    // is named, whatever was sent.
    auto check = [&](const auto& f, size_t index) {
        if (missing.empty() && !seen[index] && is_required(f))
            missing = f.key;
    };
    (check(std::get<I>(S::fields), I), ...);
    if (!missing.empty())
        return common::make_error("missing field `" + missing + "`");
    return record;
}

// Matches elements to fields by position and stops at the first fault. A wrong type in element 0
// is thus reported even if the length is wrong too.
template <typename Record, typename Json, size_t... I>
common::Result<Record> decode_array(Json& value, std::index_sequence<I...>) {
    using S = Shape<Record>;
    constexpr size_t count = sizeof...(I);
    Record record{};
    // Reads the size when called; moving text out of elements does not change it.
    auto length_fault = [&value] {
        return common::make_error("invalid length " + std::to_string(value.size()) + ", expected " +
                                  expected_elements<S>() + " elements for the record `" +
                                  std::string(S::name) + "`");
    };
    Fault fault;
    bool ended = false;
    auto visit = [&](const auto& f, size_t index) {
        if (!fault || ended)
            return;
        if (index >= value.size()) {
            // For Note, 8 elements end the walk at index 8, the last field, without a fault. With
            // 7, index 7 is not the last and the fault is "invalid length 7, expected 8 or 9
            // elements".
            if (index == count - 1 && S::last_may_be_left_out)
                ended = true; // the one field that may go unsent is none
            else
                fault = length_fault();
            return;
        }
        fault = read_field(f, value[index], record);
        if (!fault)
            fault = common::make_error("element " + std::to_string(index) + " (`" +
                                       std::string(f.key) + "`): " + fault.error());
    };
    (visit(std::get<I>(S::fields), I), ...);
    if (!fault)
        return common::make_error(fault.error());
    // The walk looks at no more than count elements, so surplus ones are caught here, even for
    // records that ignore unknown keys in objects.
    if (value.size() > count)
        return length_fault();
    return record;
}

template <typename Record, typename Json> common::Result<Record> decode_record(Json& value) {
    using S = Shape<Record>;
    constexpr size_t count = std::tuple_size_v<decltype(S::fields)>;
    // An empty object goes this way too and is judged by its required fields; an empty array is
    // judged by its length.
    if (value.is_object())
        return decode_object<Record>(value, std::make_index_sequence<count>{});
    if (value.is_array())
        return decode_array<Record>(value, std::make_index_sequence<count>{});
    return wrong_type(value, "the record `" + std::string(S::name) + "`");
}

} // namespace

// Json becomes const here, so the copying overloads are chosen and the caller's tree is unchanged.
template <typename Record> common::Result<Record> decode(const nlohmann::json& value) {
    return decode_record<Record>(value);
}

// Inside the function value is a mutable lvalue, so the moving string overload is chosen. The tree
// must not be read afterwards, not even after a fault, since fields met before it may already have
// been moved out.
template <typename Record> common::Result<Record> decode(nlohmann::json&& value) {
    return decode_record<Record>(value);
}

// Both forms of decode for every record a command takes.
#define TARNWICK_DECODE(Record)                                                                    \
    template common::Result<Record> decode<Record>(const json&);                                   \
    template common::Result<Record> decode<Record>(json &&);

// The template bodies are in this source file, so other sources can link only against the records
// listed here. A new record needs its Shape above and a line in this list.
TARNWICK_DECODE(Note)
TARNWICK_DECODE(SaveRequest)
TARNWICK_DECODE(SyncCommitRequest)
TARNWICK_DECODE(ImportRequest)
TARNWICK_DECODE(DropRequest)
TARNWICK_DECODE(HandleRequest)
TARNWICK_DECODE(native_media::WriteRequest)
TARNWICK_DECODE(CreateRequest)
TARNWICK_DECODE(PruneRequest)
TARNWICK_DECODE(ShareRequest)
TARNWICK_DECODE(native_media::ReadRequest)
TARNWICK_DECODE(RecordingRequest)
TARNWICK_DECODE(PhotoRequest)
TARNWICK_DECODE(SourceAddRequest)
TARNWICK_DECODE(SourceRequest)
TARNWICK_DECODE(SourceImportRequest)
TARNWICK_DECODE(UpdateRequest)
TARNWICK_DECODE(DefaultHandlerRequest)
TARNWICK_DECODE(OpenRequest)
TARNWICK_DECODE(ConfigRequest)
TARNWICK_DECODE(RootRequest)
TARNWICK_DECODE(markdown_store::ReadRequest)
TARNWICK_DECODE(markdown_store::WriteRequest)
TARNWICK_DECODE(TrashRequest)
TARNWICK_DECODE(RenameRequest)
TARNWICK_DECODE(RevealNoteRequest)

#undef TARNWICK_DECODE

common::Result<std::optional<CachePurpose>> visit_cache_purpose(const nlohmann::json* value) {
    // A null pointer and a JSON null both succeed with an empty optional, so callers can tell "no
    // purpose given" from a fault.
    if (!value || value->is_null())
        return std::optional<CachePurpose>();
    CachePurpose purpose{};
    auto fault = read(*value, purpose);
    if (!fault)
        return common::make_error(fault.error());
    // Reached only after a successful read, so the initial value of purpose is never what is
    // returned by default.
    return std::optional<CachePurpose>(purpose);
}

} // namespace requests
