/*
 * Each builder pairs a plugin's name with its module's setup function; building a plugin hands
 * that function over and does not run it.
 */
#include "lib/native_plugins.h"

#include "markdown_open/open_state.h"
#include "markdown_store/markdown_plugin.h"
#include "native_media/native_media_plugin.h"

namespace lib {

shell::Plugin build_native_markdown_plugin() {
    return {.name = "native-markdown", .setup = markdown_store::setup_native_markdown_plugin};
}

shell::Plugin build_native_markdown_open_plugin() {
    return {.name = "native-markdown-open",
            .setup = markdown_open::setup_native_markdown_open_plugin};
}

shell::Plugin build_native_media_plugin() {
    return {.name = "native-media", .setup = native_media::setup_native_media_plugin};
}

} // namespace lib
