// The record format.
//
// Stored and answer form: one compact JSON object, keys in this order:
//   handle, name, mime, byteLength, owned, complete, [cachePurpose, cacheCreatedAt,
//   cacheSessionId], [folder: {version, name, entryCount, fileCount, directoryCount}]
// An absent optional member is left out, never written as null; `folder` is never stored.
// Texts are UTF-8 with only `"`, `\` and the characters below U+0020 escaped; integers plain
// decimal; no white space, no final line break.
//
// Decoding is stricter than a general JSON reader, so it is done here by hand: exactly one
// value (white space around it only), a member named twice is a fault, unsigned integers
// accept no sign, fraction or exponent, unknown members are skipped but must be well-formed,
// and the array form lists the nine fields in order with the last three optional.
#include "media_store/media_file.h"

#include "media_store/utf8.h"

#include <array>
#include <functional>

namespace media_store {
namespace {

// Lower-case digits, so an escaped control byte has a single spelling in the output.
constexpr char kHex[] = "0123456789abcdef";

// Appends `value` as a JSON string; false when it is not UTF-8.
bool append_json_string(std::string& out, std::string_view value, std::size_t& bad_byte) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < value.size()) {
        auto c = static_cast<unsigned char>(value[pos]);
        if (c >= 0x80) {
            std::size_t start = pos;
            if (!next_scalar(value, pos)) {
                // Reports the position at which next_scalar left `pos` when it refused the
                // sequence.
                bad_byte = pos;
                return false;
            }
            // A multi-byte character is copied as it stands, its bytes unescaped.
            out.append(value.substr(start, pos - start));
            continue;
        }
        ++pos;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return true;
}

// Builds compact JSON by appending to one string. The caller supplies the nesting and the member
// order; the writer places the commas and remembers the first text that was not UTF-8. Writing
// goes on after such a fault, because finish() then returns the error and drops the partial
// output.
class CompactWriter {
public:
    void begin_object() {
        out_.push_back('{');
        first_ = true;
    }
    void end_object() {
        out_.push_back('}');
        // A closed object counts as a written member of the one around it, so the next key there
        // gets its comma. This is why a single flag serves all depths.
        first_ = false;
    }
    void key(std::string_view name) {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        // The name goes out without escaping, so callers must pass keys that hold no quote,
        // backslash or control character.
        out_.append(name);
        out_ += "\":";
    }
    void text(std::string_view name, std::string_view value) {
        key(name);
        std::size_t bad_byte = 0;
        // The fault check comes second, so the value is appended in any case but a later fault
        // does not replace the first one.
        if (!append_json_string(out_, value, bad_byte) && fault_.empty())
            fault_ = "invalid UTF-8 in the text of `" + std::string(name) + "` at byte " +
                     std::to_string(bad_byte);
    }
    void number(std::string_view name, std::uint64_t value) {
        key(name);
        out_ += std::to_string(value);
    }
    void boolean(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
    }

    // Callable on an rvalue only, because it moves the text out and leaves the writer spent.
    common::Result<std::string> finish() && {
        if (!fault_.empty())
            return common::make_error(fault_);
        return std::move(out_);
    }

private:
    std::string out_;
    std::string fault_;
    bool first_ = true;
};

// Writes the plain string form. The reader also accepts an object form, so a record read in that
// form is stored again as a string.
void write_cache_purpose_entry(CompactWriter& writer, CachePurpose purpose) {
    writer.text("cachePurpose", cache_purpose_text(purpose));
}

enum class FolderMember { omit, include };

// The order of these calls is the key order of the stored format; moving one changes the bytes of
// the records written.
common::Result<std::string> serialize(const MediaFile& file, FolderMember folder) {
    CompactWriter writer;
    writer.begin_object();
    writer.text("handle", file.handle);
    writer.text("name", file.name);
    writer.text("mime", file.mime);
    writer.number("byteLength", file.byte_length);
    writer.boolean("owned", file.owned);
    writer.boolean("complete", file.complete);
    if (file.cache_purpose)
        write_cache_purpose_entry(writer, *file.cache_purpose);
    if (file.cache_created_at)
        writer.number("cacheCreatedAt", *file.cache_created_at);
    if (file.cache_session_id)
        writer.text("cacheSessionId", *file.cache_session_id);
    // Both conditions are needed: a file that carries folder data still leaves it out when the
    // caller asked for the stored form.
    if (folder == FolderMember::include && file.folder) {
        writer.key("folder");
        writer.begin_object();
        writer.number("version", file.folder->version);
        writer.text("name", file.folder->name);
        writer.number("entryCount", file.folder->entry_count);
        writer.number("fileCount", file.folder->file_count);
        writer.number("directoryCount", file.folder->directory_count);
        writer.end_object();
    }
    writer.end_object();
    return std::move(writer).finish();
}

// ---- decoding ----

enum class Field {
    handle,
    name,
    mime,
    byte_length,
    owned,
    complete,
    cache_purpose,
    cache_created_at,
    cache_session_id,
};
// Indexed by the numeric value of Field and also by position in the array form, so the enum, this
// table and the array layout must change together.
constexpr std::array<std::string_view, 9> kFieldNames = {
    "handle",   "name",         "mime",           "byteLength",    "owned",
    "complete", "cachePurpose", "cacheCreatedAt", "cacheSessionId"};
// Counts the leading entries that must be present, so a required field has to stand before the
// optional ones.
constexpr std::size_t kRequiredFields = 6;
constexpr std::string_view kArrayExpectation = "struct MediaFile with 9 elements";
constexpr std::string_view kUnsignedExpectation =
    "an unsigned 64-bit integer without sign, fraction or exponent";
// Skipped values nest at most this deep; deeper is refused rather than recursed into.
constexpr int kMaxDepth = 128;

// The match is exact and case-sensitive; a key that differs in case is treated as unknown and
// skipped.
std::optional<Field> field_named(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == key)
            return static_cast<Field>(i);
    return std::nullopt;
}

std::optional<CachePurpose> purpose_named(std::string_view text) {
    if (text == "chunk")
        return CachePurpose::chunk;
    if (text == "download")
        return CachePurpose::download;
    return std::nullopt;
}

// Keeps messages short when the input is not: beyond 40 bytes the rest of the token is replaced by
// dots.
std::string quoted_token(std::string_view token) {
    constexpr std::size_t kShown = 40;
    if (token.size() > kShown)
        return "`" + std::string(token.substr(0, kShown)) + "...`";
    return "`" + std::string(token) + "`";
}

// Every step answers false once it has recorded the first fault; nothing after that runs.
class RecordReader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader. A reader serves one read(),
    // since the position is not reset.
    explicit RecordReader(std::string_view text) : text_(text) {}

    common::Result<MediaFile> read() {
        MediaFile file;
        // On a fault the half-filled record is dropped with this frame, so the steps below may
        // write into it before they know that the value is good.
        if (!read_record(file))
            return common::make_error(fault_);
        return file;
    }

private:
    bool read_record(MediaFile& file) {
        skip_white_space();
        if (at_end())
            return fail("unexpected end of input, expected struct MediaFile");
        bool read = false;
        if (peek() == '{')
            read = read_object_form(file);
        else if (peek() == '[')
            read = read_array_form(file);
        else
            return wrong_type("struct MediaFile");
        if (!read)
            return false;
        skip_white_space();
        // A second value or stray text after the record is refused, so `{...} {}` fails even when
        // the first object is complete.
        if (!at_end())
            return fail("trailing characters after the record");
        return true;
    }

    bool read_object_form(MediaFile& file) {
        // Tracks the nine known fields only; an unknown member may appear twice without a fault.
        std::array<bool, 9> seen{};
        bool walked = walk_object(0, [&](const std::string& key, std::size_t key_pos) {
            auto field = field_named(key);
            // The record itself is depth 0, so the value of an unknown member starts at depth 1.
            if (!field)
                return skip_value(1);
            auto index = static_cast<std::size_t>(*field);
            // Checked before the value is read, so a repeated field cannot overwrite the first.
            // The position given is that of the second key, not of its value.
            if (seen[index])
                return fail_at(key_pos, "duplicate field `" + key + "`");
            seen[index] = true;
            return read_field(*field, file);
        });
        if (!walked)
            return false;
        // Runs after the whole object was read, since members may come in any order. The first gap
        // in table order is reported: `{}` complains about `handle`.
        for (std::size_t i = 0; i < kRequiredFields; ++i)
            if (!seen[i])
                return fail("missing field `" + std::string(kFieldNames[i]) + "`");
        return true;
    }

    bool read_array_form(MediaFile& file) {
        std::size_t count = 0;
        bool walked = walk_array(0, [&](std::size_t index) {
            // Refuses a tenth element before reading it, which also keeps the cast to Field below
            // within the enum.
            if (index >= kFieldNames.size())
                return fail("invalid length: more than 9 values, expected " +
                            std::string(kArrayExpectation));
            count = index + 1;
            return read_field(static_cast<Field>(index), file);
        });
        if (!walked)
            return false;
        // Five elements give "invalid length 5"; six to nine are accepted, and the optional fields
        // without an element stay empty.
        if (count < kRequiredFields)
            return fail("invalid length " + std::to_string(count) + ", expected " +
                        std::string(kArrayExpectation));
        return true;
    }

    // Shared by both forms, so a field follows the same rules whether it was found by key or by
    // position.
    bool read_field(Field field, MediaFile& file) {
        switch (field) {
        case Field::handle:
            return read_text(file.handle);
        case Field::name:
            return read_text(file.name);
        case Field::mime:
            return read_text(file.mime);
        case Field::byte_length:
            return read_unsigned(file.byte_length);
        case Field::owned:
            return read_boolean(file.owned);
        case Field::complete:
            return read_boolean(file.complete);
        case Field::cache_purpose:
            // Null is accepted for the three optional fields and leaves them empty. The required
            // ones have no such branch, so null there is a type fault.
            if (at_null())
                return read_literal("null");
            // emplace() creates the value first and hands the reader a reference to fill.
            return read_purpose(file.cache_purpose.emplace());
        case Field::cache_created_at:
            if (at_null())
                return read_literal("null");
            return read_unsigned(file.cache_created_at.emplace());
        case Field::cache_session_id:
            if (at_null())
                return read_literal("null");
            return read_text(file.cache_session_id.emplace());
        }
        return fail("unknown field");
    }

    // ---- typed values ----

    bool read_text(std::string& out) {
        if (at_end() || peek() != '"')
            return wrong_type("a string");
        return read_string(&out);
    }

    bool read_boolean(bool& out) {
        if (!at_end() && peek() == 't') {
            out = true;
            return read_literal("true");
        }
        if (!at_end() && peek() == 'f') {
            out = false;
            return read_literal("false");
        }
        return wrong_type("true or false");
    }

    bool read_unsigned(std::uint64_t& out) {
        // Also guards scan_number, which looks at the current character without testing for the
        // end.
        if (at_end() || !starts_number(peek()))
            return wrong_type(kUnsignedExpectation);
        std::size_t start = pos_;
        bool negative = false;
        bool integral = true;
        // The whole number is scanned before it is judged, so that `1.5` or `-3` is quoted in full
        // in the message.
        if (!scan_number(negative, integral))
            return false;
        std::string_view token = text_.substr(start, pos_ - start);
        // Judged by spelling and not by value: `1.0` and `1e3` are refused although they are whole
        // numbers.
        if (!integral)
            return fail_at(start, "invalid type: floating point " + quoted_token(token) +
                                      ", expected " + std::string(kUnsignedExpectation));
        // This covers `-0` as well. Past this point the token holds digits only, which the loop
        // below relies on.
        if (negative)
            return fail_at(start, "invalid value: integer " + quoted_token(token) + ", expected " +
                                      std::string(kUnsignedExpectation));
        std::uint64_t value = 0;
        for (char digit : token) {
            auto d = static_cast<std::uint64_t>(digit - '0');
            // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161 a
            // last digit of 5 gives exactly the maximum and passes; with 6 the limit drops to
            // 1844674407370955160 and the number is refused.
            if (value > (UINT64_MAX - d) / 10)
                return fail_at(start, "integer " + quoted_token(token) +
                                          " is out of range, expected " +
                                          std::string(kUnsignedExpectation));
            value = value * 10 + d;
        }
        out = value;
        return true;
    }

    // "chunk" or "download", or an object with one of them as its only key and null as its value.
    bool read_purpose(CachePurpose& out) {
        if (at_end() || (peek() != '"' && peek() != '{'))
            return wrong_type("`chunk` or `download`");
        // Remembered here because the string is read by the same code in both forms, and the
        // object form then still needs its `: null }`.
        bool object_form = peek() == '{';
        if (object_form) {
            ++pos_;
            skip_white_space();
            if (at_end() || peek() != '"')
                return expected("a string naming `chunk` or `download`");
        }
        // Taken after any opening brace, so an unknown variant is reported at its own quote.
        std::size_t start = pos_;
        std::string variant;
        if (!read_string(&variant))
            return false;
        auto purpose = purpose_named(variant);
        if (!purpose)
            return fail_at(start, "unknown variant " + quoted_token(variant) +
                                      ", expected `chunk` or `download`");
        out = *purpose;
        if (!object_form)
            return true;
        skip_white_space();
        if (!expect(':'))
            return false;
        skip_white_space();
        if (!at_null())
            return wrong_type("null");
        if (!read_literal("null"))
            return false;
        skip_white_space();
        // A comma here is a fault too, which is how a second key is refused.
        if (at_end() || peek() != '}')
            return expected("`}`, a purpose object has a single key");
        ++pos_;
        return true;
    }

    // ---- well-formed JSON ----

    // Calls `member(key, key_position)` with the reader at the member's value.
    bool walk_object(int depth,
                     const std::function<bool(const std::string&, std::size_t)>& member) {
        // Bounds the recursion through skip_value. With the record at depth 0, a container at
        // depth 127 is still entered and one at depth 128 is refused.
        if (depth >= kMaxDepth)
            return fail("recursion limit exceeded");
        ++pos_; // '{'
        skip_white_space();
        // The empty object is settled here and not in the loop, so that after a comma a key is
        // required and `{"a":1,}` is refused.
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_white_space();
            if (at_end() || peek() != '"')
                return expected("a string key");
            std::size_t key_pos = pos_;
            std::string key;
            if (!read_string(&key))
                return false;
            skip_white_space();
            if (!expect(':'))
                return false;
            skip_white_space();
            // The callback must consume exactly one value and return false on a fault it has
            // recorded; the walk stops at once.
            if (!member(key, key_pos))
                return false;
            skip_white_space();
            if (at_end())
                return expected("`,` or `}`");
            char c = text_[pos_++];
            if (c == '}')
                return true;
            if (c != ',') {
                // Steps back so that the fault points at the offending character and not past it.
                --pos_;
                return expected("`,` or `}`");
            }
        }
    }

    // Calls `element(index)` with the reader at each element.
    bool walk_array(int depth, const std::function<bool(std::size_t)>& element) {
        if (depth >= kMaxDepth)
            return fail("recursion limit exceeded");
        ++pos_; // '['
        skip_white_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (std::size_t index = 0;; ++index) {
            skip_white_space();
            // Called after a comma even when `]` follows, so a trailing comma ends as a fault
            // raised by the callback.
            if (!element(index))
                return false;
            skip_white_space();
            if (at_end())
                return expected("`,` or `]`");
            char c = text_[pos_++];
            if (c == ']')
                return true;
            if (c != ',') {
                --pos_;
                return expected("`,` or `]`");
            }
        }
    }

    // Checks a value without keeping it. Depth grows by one for each container entered, and the
    // walkers compare it with the limit; strings, literals and numbers do not count.
    bool skip_value(int depth) {
        if (at_end())
            return expected("a value");
        char c = peek();
        if (c == '"')
            return read_string(nullptr);
        if (c == '{')
            return walk_object(
                depth, [&](const std::string&, std::size_t) { return skip_value(depth + 1); });
        if (c == '[')
            return walk_array(depth, [&](std::size_t) { return skip_value(depth + 1); });
        if (c == 't')
            return read_literal("true");
        if (c == 'f')
            return read_literal("false");
        if (c == 'n')
            return read_literal("null");
        if (starts_number(c)) {
            // The two results are ignored: a skipped number needs the right shape but may be
            // negative, fractional or too large for 64 bits.
            bool negative = false;
            bool integral = true;
            return scan_number(negative, integral);
        }
        return expected("a value");
    }

    // Reads a string with the reader at its opening quote; `out` null only checks it.
    bool read_string(std::string* out) {
        ++pos_; // '"'
        while (true) {
            if (at_end())
                return fail("unexpected end of input while parsing a string");
            // Unsigned, because bytes from 0x80 up would compare as below 0x20 where char is
            // signed.
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!read_escape(out))
                    return false;
                continue;
            }
            if (c < 0x20)
                return fail("control character in a string, it must be escaped");
            std::size_t start = pos_;
            // Moves pos_ past one whole character, so a byte inside a multi-byte sequence is not
            // examined on its own.
            if (!next_scalar(text_, pos_))
                return fail("invalid UTF-8 in a string");
            if (out)
                out->append(text_.substr(start, pos_ - start));
        }
    }

    bool read_escape(std::string* out) {
        // Points at the backslash, where faults about the escape as a whole are reported.
        std::size_t start = pos_;
        ++pos_; // '\'
        if (at_end())
            return fail("unexpected end of input while parsing a string");
        char c = text_[pos_++];
        // Zero means that no short escape matched and a hex escape follows. No short escape stands
        // for the zero byte, so the mark is unambiguous.
        char plain = 0;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            plain = c;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return fail_at(start, "invalid escape in a string");
        }
        if (plain) {
            if (out)
                out->push_back(plain);
            return true;
        }
        char32_t unit = 0;
        if (!read_hex4(unit))
            return false;
        char32_t scalar = unit;
        // A trailing half is valid only straight after a leading one, and that case is consumed
        // below.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fail_at(start, "lone trailing surrogate in a hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // pos_ is at most the text length, so substr cannot throw; near the end it returns a
            // shorter piece that fails the comparison.
            if (text_.substr(pos_, 2) != "\\u")
                return fail_at(start, "lone leading surrogate in a hex escape");
            pos_ += 2;
            char32_t low = 0;
            if (!read_hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail_at(start, "lone leading surrogate in a hex escape");
            scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        // Surrogate halves were refused or combined above, so `scalar` is a real character here. A
        // null `out` still goes through the same checks.
        if (out)
            append_utf8(*out, scalar);
        return true;
    }

    bool read_hex4(char32_t& out) {
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail("unexpected end of input while parsing a string");
            char c = text_[pos_];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            // Tested before pos_ moves, so the fault names the bad digit itself.
            if (digit < 0)
                return fail("invalid hex digit in a \\u escape");
            // Shifts first, then adds the digit; four rounds from zero fill 16 bits, so `00e9`
            // gives 0xE9. The caller must pass zero.
            out = out << 4 | static_cast<char32_t>(digit);
            ++pos_;
        }
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool scan_number(bool& negative, bool& integral) {
        // Consumes a run of digits and tells whether there was at least one.
        auto digits = [&] {
            std::size_t start = pos_;
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++pos_;
            return pos_ > start;
        };
        // Needs a character at pos_; both callers have checked it with starts_number.
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end())
            return fail("unexpected end of input while parsing a number");
        // A leading zero ends the integer part. In `01` the scan stops after the 0, and the caller
        // then finds the 1 where a comma or a closing bracket belongs.
        if (peek() == '0')
            ++pos_;
        else if (!digits())
            return fail("invalid number");
        if (!at_end() && peek() == '.') {
            // Set by the point alone, whatever digits follow.
            integral = false;
            ++pos_;
            if (!digits())
                return at_end() ? fail("unexpected end of input while parsing a number")
                                : fail("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            if (!digits())
                return at_end() ? fail("unexpected end of input while parsing a number")
                                : fail("invalid number");
        }
        return true;
    }

    // Compares character by character, so a misspelling is reported where it starts. It does not
    // look beyond the word: in `nullx` the x is left for the caller to refuse.
    bool read_literal(std::string_view literal) {
        for (char c : literal) {
            if (at_end())
                return fail("unexpected end of input while parsing a literal");
            if (text_[pos_] != c)
                return fail("invalid literal");
            ++pos_;
        }
        return true;
    }

    // ---- positions and faults ----

    bool at_end() const { return pos_ >= text_.size(); }
    // Does no bounds check; at_end() must be false first.
    char peek() const { return text_[pos_]; }
    // Looks at the first letter only. The read_literal("null") that follows checks the rest, so
    // `nil` is reported as an invalid literal and not as a wrong type.
    bool at_null() const { return !at_end() && peek() == 'n'; }
    static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

    void skip_white_space() {
        // These four are all the white space JSON allows; others, such as a form feed, end up as a
        // fault in the caller.
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool expect(char c) {
        if (!at_end() && peek() == c) {
            ++pos_;
            return true;
        }
        return expected(std::string("`") + c + "`");
    }

    bool expected(const std::string& what) {
        if (at_end())
            return fail("unexpected end of input, expected " + what);
        return fail("expected " + what);
    }

    // A fault about the value at the reader: its type is not the one expected there.
    bool wrong_type(std::string_view expectation) {
        if (at_end())
            return fail("unexpected end of input, expected " + std::string(expectation));
        std::string_view found;
        switch (peek()) {
        case '"':
            found = "a string";
            break;
        case '{':
            found = "an object";
            break;
        case '[':
            found = "an array";
            break;
        case 't':
        case 'f':
            found = "a boolean";
            break;
        case 'n':
            found = "null";
            break;
        default:
            // A character that begins no JSON value has no type to name, so the message leaves out
            // the expectation.
            if (!starts_number(peek()))
                return fail("expected a value");
            found = "a number";
        }
        return fail("invalid type: " + std::string(found) + ", expected " +
                    std::string(expectation));
    }

    bool fail(const std::string& description) { return fail_at(pos_, description); }

    bool fail_at(std::size_t position, const std::string& description) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        // Overwrites without a check; the first fault survives because each step stops once one
        // has failed.
        fault_ = description + " at line " + std::to_string(line) + " column " +
                 std::to_string(position - line_start + 1);
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string fault_;
};

} // namespace

std::string_view cache_purpose_text(CachePurpose purpose) {
    switch (purpose) {
    case CachePurpose::chunk:
        return "chunk";
    case CachePurpose::download:
        return "download";
    }
    // Reached only by a value outside the enumerators, so that the function still returns a text.
    return "download";
}

// Fails only when one of the texts is not UTF-8.
common::Result<std::string> serialize_media_file(const MediaFile& file) {
    return serialize(file, FolderMember::omit);
}

// Decoding this form again loses the folder: `folder` is not among the known fields, so it is
// skipped.
common::Result<std::string> serialize_media_file_with_folder(const MediaFile& file) {
    return serialize(file, FolderMember::include);
}

// Builds a JSON value to place inside a larger one, not text. nlohmann::json sorts its keys by
// default, so the member order of the record format does not hold here, and UTF-8 is not checked
// at this point.
nlohmann::json embedded_media_file(const MediaFile& file) {
    // A list whose elements are all pairs starting with a string becomes an object; any other
    // element would turn it into an array.
    nlohmann::json object = {
        {"handle", file.handle},          {"name", file.name},   {"mime", file.mime},
        {"byteLength", file.byte_length}, {"owned", file.owned}, {"complete", file.complete},
    };
    if (file.cache_purpose)
        object["cachePurpose"] = std::string(cache_purpose_text(*file.cache_purpose));
    if (file.cache_created_at)
        object["cacheCreatedAt"] = *file.cache_created_at;
    if (file.cache_session_id)
        object["cacheSessionId"] = *file.cache_session_id;
    // Added whenever present; unlike the text forms there is no switch to leave it out.
    if (file.folder)
        object["folder"] = {
            {"version", file.folder->version},
            {"name", file.folder->name},
            {"entryCount", file.folder->entry_count},
            {"fileCount", file.folder->file_count},
            {"directoryCount", file.folder->directory_count},
        };
    return object;
}

common::Result<MediaFile> decode_media_file(std::string_view text) {
    // The text must live only for this call, since the strings are copied into the result. Types
    // and form are checked, not how fields fit together: `cacheCreatedAt` without `cachePurpose`
    // decodes.
    return RecordReader(text).read();
}

} // namespace media_store
