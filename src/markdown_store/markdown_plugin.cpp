#include "markdown_store/markdown_plugin.h"

#include <array>
#include <cstdint>
#include <memory>

namespace markdown_store {
namespace {

// Held for an edition that mirrors notes into a folder; nothing reads it on this build.
struct MarkdownPluginState {
    std::array<uint8_t, 2> reserved{};
};

} // namespace

common::Result<void> setup_native_markdown_plugin(shell::AppHandle& app) {
    app.state().manage(std::make_shared<MarkdownPluginState>());
    return {};
}

} // namespace markdown_store
