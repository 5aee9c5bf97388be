/*
 * Answers the Markdown commands with fixed results: config succeeds, so a caller can learn that
 * the feature is off without handling an error, while the others fail through one shared helper.
 */
#include "markdown_store/markdown_commands.h"

namespace markdown_store {
namespace {

Answer unsupported() {
    return common::make_error("markdown_unsupported");
}

} // namespace

Answer native_markdown_config(shell::AppHandle&, requests::ConfigRequest) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the answer; nullptr becomes a JSON null, not a missing key.
    nlohmann::ordered_json config;
    config["supported"] = false;
    config["enabled"] = false;
    config["directory"] = nullptr;
    config["rootId"] = nullptr;
    return config;
}

Answer native_markdown_scan(shell::AppHandle&, requests::RootRequest) {
    return unsupported();
}

Answer native_markdown_read(shell::AppHandle&, requests::markdown_store::ReadRequest) {
    return unsupported();
}

Answer native_markdown_write(shell::AppHandle&, requests::markdown_store::WriteRequest) {
    return unsupported();
}

Answer native_markdown_trash(shell::AppHandle&, requests::TrashRequest) {
    return unsupported();
}

Answer native_markdown_rename(shell::AppHandle&, requests::RenameRequest) {
    return unsupported();
}

Answer native_markdown_reveal_note(shell::AppHandle&, requests::RevealNoteRequest) {
    return unsupported();
}

} // namespace markdown_store
