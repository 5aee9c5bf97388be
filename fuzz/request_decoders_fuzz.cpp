// Feeds each input to every record's decoder: as JSON when it parses, else as a string value.
// Besides the sanitizers' reports, a fault that depends on a string's content is a finding.
#include "lib/requests/records.h"
#include "string_blind.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using nlohmann::json;

// Decodes the value, its blinded twin and a temporary copy. The decoded records are not compared,
// as their strings differ on purpose; only acceptance and the error must agree.
template <typename Record> void decode_both(const json& value, const json& blinded) {
    auto record = requests::decode<Record>(value);
    auto other = requests::decode<Record>(blinded);
    if (record.has_value() != other.has_value())
        std::abort();
    // An error that quoted a value "abc" would quote "~" for the twin and so differ here.
    if (!record.has_value() && record.error() != other.error())
        std::abort();
    // Decoding from a tree given up (strings moved out) answers as decoding from a kept one.
    auto moved = requests::decode<Record>(json(value));
    if (moved.has_value() != record.has_value())
        std::abort();
    if (!moved.has_value() && moved.error() != record.error())
        std::abort();
}

// The twin is made once and shared by all the decoders. They get both trees as const, so the order
// of the calls does not matter.
void decode_all(const json& value) {
    json blinded = fuzzing::blind_strings(value);
    decode_both<requests::Note>(value, blinded);
    decode_both<requests::SaveRequest>(value, blinded);
    decode_both<requests::SyncCommitRequest>(value, blinded);
    decode_both<requests::ImportRequest>(value, blinded);
    decode_both<requests::DropRequest>(value, blinded);
    decode_both<requests::HandleRequest>(value, blinded);
    // WriteRequest and ReadRequest each exist in two namespaces, native_media and markdown_store;
    // both versions are tried, hence the longer names.
    decode_both<requests::native_media::WriteRequest>(value, blinded);
    decode_both<requests::CreateRequest>(value, blinded);
    decode_both<requests::PruneRequest>(value, blinded);
    decode_both<requests::ShareRequest>(value, blinded);
    decode_both<requests::native_media::ReadRequest>(value, blinded);
    decode_both<requests::RecordingRequest>(value, blinded);
    decode_both<requests::PhotoRequest>(value, blinded);
    decode_both<requests::SourceAddRequest>(value, blinded);
    decode_both<requests::SourceRequest>(value, blinded);
    decode_both<requests::SourceImportRequest>(value, blinded);
    decode_both<requests::UpdateRequest>(value, blinded);
    decode_both<requests::DefaultHandlerRequest>(value, blinded);
    decode_both<requests::OpenRequest>(value, blinded);
    decode_both<requests::ConfigRequest>(value, blinded);
    decode_both<requests::RootRequest>(value, blinded);
    decode_both<requests::markdown_store::ReadRequest>(value, blinded);
    decode_both<requests::markdown_store::WriteRequest>(value, blinded);
    decode_both<requests::TrashRequest>(value, blinded);
    decode_both<requests::RenameRequest>(value, blinded);
    decode_both<requests::RevealNoteRequest>(value, blinded);
    // Run for the sanitizers only: its result is not compared with a blinded one.
    auto purpose = requests::visit_cache_purpose(&value);
    (void)purpose;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // With exceptions off, a text that does not parse comes back as a discarded value. An empty
    // input is such a text and becomes an empty string value.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        value = json(std::move(text)); // any bytes, not necessarily UTF-8
    decode_all(value);
    // The members one level down are tried as records of their own: {"request":{"id":"x"}} is
    // decoded whole, then {"id":"x"} alone. The test keeps out plain values, which nlohmann's
    // iterators would yield once as themselves, repeating the work above.
    if (value.is_object() || value.is_array())
        for (const auto& inner : value)
            decode_all(inner);
    return 0;
}
