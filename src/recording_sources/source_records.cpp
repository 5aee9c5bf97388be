/*
 * Converts the records of recording folders between structs and JSON, in both directions. Writing
 * fills an ordered object key by key, so the order of the assignments is the order in the file.
 * Reading first builds a small tree from the parser's events, then picks the fields of each record
 * out of it by key or position and checks the kind of each while copying it. The first broken rule
 * ends the reading with nothing, so a caller never gets a partly filled record.
 */
#include "recording_sources/source_records.h"

#include <array>
#include <cstddef>
#include <exception>
#include <utility>

namespace recording_sources {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The records nest four levels; skipped values may nest deeper, but not without bound.
constexpr std::size_t kMaxNesting = 64;

// What the reader keeps of a JSON value: enough to tell the record types apart. Booleans,
// null, negative and fractional numbers fail every field alike, so they share one kind.
struct Member;
// `kind` tells which other member is filled: text, number, members or elements. Members keep
// repeated keys, so that record_fields can refuse a field named twice.
struct Value {
    enum class Kind { object, array, string, unsigned_integer, other };
    Kind kind = Kind::other;
    std::string text;
    std::uint64_t number = 0;
    // A named struct, not a pair: some standard libraries need a pair's parts complete here.
    std::vector<Member> members;
    std::vector<Value> elements;
};
struct Member {
    std::string key;
    Value value;
};

// Builds the tree under `root` from the parser's events. Each new value goes into the innermost
// open container, and a container becomes the innermost one until its end event. A handler that
// returns false stops the parse, and sax_parse then returns false.
class TreeBuilder final : public nlohmann::json_sax<json> {
public:
    std::optional<Value> root;

    bool null() override { return scalar(Value{}); }
    bool boolean(bool) override { return scalar(Value{}); }
    // The parser reports integers written with a minus sign here, so even "-0" fails a number
    // field.
    bool number_integer(number_integer_t) override { return scalar(Value{}); }
    bool number_unsigned(number_unsigned_t value) override {
        Value v;
        v.kind = Value::Kind::unsigned_integer;
        v.number = value;
        return scalar(std::move(v));
    }
    // An integer too large for 64 bits, such as 18446744073709551616, arrives here as a float; it
    // fails a number field and does not wrap.
    bool number_float(number_float_t, const string_t&) override { return scalar(Value{}); }
    bool string(string_t& value) override {
        Value v;
        v.kind = Value::Kind::string;
        v.text = std::move(value);
        return scalar(std::move(v));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::Kind::object); }
    bool key(string_t& value) override {
        // The key waits here until its value arrives. An object or array takes it when it opens,
        // before keys inside it can overwrite it.
        key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Kind::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // The containers not yet closed, outermost first, as addresses into the tree under `root`; the
    // tree must not be moved while parsing.
    std::vector<Value*> open_;
    std::string key_;

    // A child's address stays valid while it is open: its parent grows only after it closes.
    Value* place(Value value) {
        if (open_.empty()) {
            root = std::move(value);
            return &*root;
        }
        Value& parent = *open_.back();
        if (parent.kind == Value::Kind::object) {
            parent.members.push_back(Member{std::move(key_), std::move(value)});
            return &parent.members.back().value;
        }
        parent.elements.push_back(std::move(value));
        return &parent.elements.back();
    }
    bool scalar(Value value) {
        place(std::move(value));
        return true;
    }
    bool open(Value::Kind kind) {
        // Containers alone count: 64 may be open at once, and opening another ends the parse, even
        // under an unknown key. The bound also limits the recursion when the tree is destroyed.
        if (open_.size() >= kMaxNesting)
            return false;
        Value v;
        v.kind = kind;
        // The address kept is that of the value inside the tree; `v` has been moved from.
        open_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
};

// A record's field values, from an object (by exact key, each at most once, unknown keys
// skipped) or from an array of exactly its field count.
template <std::size_t N>
std::optional<std::array<const Value*, N>>
record_fields(const Value& value, const std::array<std::string_view, N>& names) {
    // Null marks a field not met yet. The pointers lead into `value`, which must outlive the
    // returned array.
    std::array<const Value*, N> fields{};
    if (value.kind == Value::Kind::array) {
        if (value.elements.size() != N)
            return std::nullopt;
        for (std::size_t i = 0; i < N; ++i)
            fields[i] = &value.elements[i];
        return fields;
    }
    if (value.kind != Value::Kind::object)
        return std::nullopt;
    // An unknown key matches no name and falls through. With "path" given twice, the second one
    // finds its slot filled and the whole record is refused, so neither value wins.
    for (const auto& [key, member] : value.members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key != names[i])
                continue;
            if (fields[i])
                return std::nullopt;
            fields[i] = &member;
        }
    }
    for (const Value* field : fields)
        if (!field)
            return std::nullopt;
    return fields;
}

bool take_text(const Value* value, std::string& out) {
    if (value->kind != Value::Kind::string)
        return false;
    out = value->text;
    return true;
}

// For texts that become paths or file names.
bool take_path_text(const Value* value, std::string& out) {
    // `out` may already be written when this returns false; the decoders then drop the whole
    // struct.
    return take_text(value, out) && out.find('\0') == std::string::npos;
}

bool take_number(const Value* value, std::uint64_t& out) {
    if (value->kind != Value::Kind::unsigned_integer)
        return false;
    out = value->number;
    return true;
}

std::optional<Source> decode_source(const Value& value) {
    // The order of the names fixes the indexes used below and also the positional form:
    // ["s1","k","Memos",5] reads as source_id "s1", kind "k", name "Memos" and created_at 5.
    auto fields = record_fields<4>(value, {"sourceId", "kind", "name", "createdAt"});
    Source source;
    if (!fields || !take_text((*fields)[0], source.source_id) ||
        !take_text((*fields)[1], source.kind) || !take_path_text((*fields)[2], source.name) ||
        !take_number((*fields)[3], source.created_at))
        return std::nullopt;
    return source;
}

std::optional<Candidate> decode_candidate(const Value& value) {
    auto fields =
        record_fields<6>(value, {"itemId", "name", "mime", "byteLength", "modifiedAt", "sha256"});
    Candidate item;
    if (!fields || !take_text((*fields)[0], item.item_id) ||
        !take_path_text((*fields)[1], item.name) || !take_text((*fields)[2], item.mime) ||
        !take_number((*fields)[3], item.byte_length) ||
        !take_number((*fields)[4], item.modified_at) || !take_text((*fields)[5], item.sha256))
        return std::nullopt;
    return item;
}

std::optional<Indexed> decode_indexed(const Value& value) {
    auto fields = record_fields<3>(value, {"item", "path", "version"});
    if (!fields)
        return std::nullopt;
    auto item = decode_candidate(*(*fields)[0]);
    Indexed indexed;
    if (!item || !take_path_text((*fields)[1], indexed.path) ||
        !take_text((*fields)[2], indexed.version))
        return std::nullopt;
    indexed.item = std::move(*item);
    return indexed;
}

// An empty array gives an empty list, while a single bad element fails the whole list.
std::optional<std::vector<Indexed>> decode_recording_source_items(const Value& value) {
    if (value.kind != Value::Kind::array)
        return std::nullopt;
    std::vector<Indexed> items;
    items.reserve(value.elements.size());
    for (const Value& element : value.elements) {
        auto indexed = decode_indexed(element);
        if (!indexed)
            return std::nullopt;
        items.push_back(std::move(*indexed));
    }
    return items;
}

} // namespace

void write_source_json(ordered_json& out, const Source& source) {
    // `out` may still be null, as when it was just created by record["source"]; the first
    // assignment by key turns it into an object.
    out["sourceId"] = source.source_id;
    out["kind"] = source.kind;
    out["name"] = source.name;
    out["createdAt"] = source.created_at;
}

void write_candidate_json(ordered_json& out, const Candidate& candidate) {
    out["itemId"] = candidate.item_id;
    out["name"] = candidate.name;
    out["mime"] = candidate.mime;
    out["byteLength"] = candidate.byte_length;
    out["modifiedAt"] = candidate.modified_at;
    out["sha256"] = candidate.sha256;
}

void write_indexed_json(ordered_json& out, const Indexed& indexed) {
    // The reference to the new "item" member is used up before the next key is added. ordered_json
    // keeps its members in a vector, so a later insertion may move them.
    write_candidate_json(out["item"], indexed.item);
    out["path"] = indexed.path;
    out["version"] = indexed.version;
}

std::optional<std::string> write_stored_json(const Stored& stored) {
    ordered_json record = ordered_json::object();
    write_source_json(record["source"], stored.source);
    record["directory"] = stored.directory;
    // "items" must be the last key added to the record, because the loop below writes through this
    // reference and another insertion could invalidate it.
    ordered_json& items = record["items"] = ordered_json::array();
    for (const Indexed& indexed : stored.items) {
        ordered_json element = ordered_json::object();
        write_indexed_json(element, indexed);
        items.push_back(std::move(element));
    }
    try {
        // Compact, UTF-8 unescaped; a text that is not UTF-8 throws.
        return record.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json source_to_value(const Source& source) {
    // This json type sorts its keys, so the result reads createdAt, kind, name, sourceId whatever
    // the order here.
    return json{{"sourceId", source.source_id},
                {"kind", source.kind},
                {"name", source.name},
                {"createdAt", source.created_at}};
}

json candidate_to_value(const Candidate& candidate) {
    return json{{"itemId", candidate.item_id},
                {"name", candidate.name},
                {"mime", candidate.mime},
                {"byteLength", candidate.byte_length},
                {"modifiedAt", candidate.modified_at},
                {"sha256", candidate.sha256}};
}

std::optional<Stored> decode_stored(std::string_view text) {
    // The JSON reader would pass over a byte-order mark; the record never has one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    TreeBuilder builder;
    bool parsed = false;
    try {
        // `true` refuses anything but whitespace after the first value, so "{} {}" fails; `false`
        // makes comments a syntax error.
        parsed = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed || !builder.root)
        return std::nullopt;
    // The fields point into the builder's tree, so `builder` has to stay alive and unchanged until
    // the items are decoded.
    auto fields = record_fields<3>(*builder.root, {"source", "directory", "items"});
    if (!fields)
        return std::nullopt;
    auto source = decode_source(*(*fields)[0]);
    Stored stored;
    if (!source || !take_path_text((*fields)[1], stored.directory))
        return std::nullopt;
    auto items = decode_recording_source_items(*(*fields)[2]);
    if (!items)
        return std::nullopt;
    stored.source = std::move(*source);
    stored.items = std::move(*items);
    return stored;
}

} // namespace recording_sources
