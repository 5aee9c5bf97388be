/*
 * Builds the configuration the shell starts from, out of constants and build-time macros. The
 * window, its grants and the update block are filled in one after another, and the grants and the
 * update endpoint reuse the site origin set before them. A development build differs only in its
 * extra page address.
 */
#include "lib/app_context.h"

namespace lib {

// The header's extern declaration gives this constant external linkage; a const pointer without it
// would be private to this source.
const char* const kContentSecurityPolicy =
    "default-src 'self' asset: http://asset.localhost; connect-src 'self' ipc: "
    "http://ipc.localhost http://127.0.0.1:* http://localhost:* http://* https://*; img-src "
    "'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:";

namespace {

// The update block's key: a minisign public key wrapped in base64. Nothing reads it on this
// build; it is carried as data.
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDNCMkE5QzRFNUQ2RjcwODEKUldTQmNHOWRUcH"
    "dxTy9OTCtkeHNtblFlekV6dUZtY01oMEtFekozZzdadWxWbEljdHFNMkdkcEMK";

} // namespace

shell::AppContext build_app_context() {
    shell::AppContext context;
    context.package = {
        .product_name = "Tarnwick",
        .version = TARNWICK_VERSION,
        .package_name = "tarnwick",
        .description = "Local-first private notes for macOS, Windows and Android",
        .bundle_identifier = TARNWICK_BUNDLE_ID,
    };
    context.windows.push_back({
        .label = "main",
        .url = "index.html",
        .title = "Tarnwick",
        .width = 1180,
        .height = 780,
        .min_width = 780,
        .min_height = 540,
        .center = true,
        .resizable = true,
        .zoom_hotkeys = false,
        .drag_drop = true,
    });
    context.content_security_policy = kContentSecurityPolicy;
    // Must be set before the grants and the update block below, which copy it into their
    // addresses.
    context.site_origin = TARNWICK_SITE_ORIGIN;
    // The label ties this grant to the window above, so renaming one means renaming the other.
    context.grants.push_back({
        .window_label = "main",
        .operations =
            {
                "app|version", "app|name", "app|identifier", "event|listen", "event|unlisten",
                "event|emit", "event|emit_to", "sql|load", "sql|select", "sql|execute",
                "sql|close", "opener|open_url",
            },
        .open_url_patterns = {context.site_origin, context.site_origin + "/downloads/*"},
    });
    // The double braces are literal text in the endpoint; nothing is substituted here.
    context.plugin_config = {
        {"updater",
         {{"endpoints",
           {context.site_origin + "/api/updates/{{target}}/{{current_version}}"}},
          {"pubkey", kUpdatePublicKey}}},
    };
    context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"};
#ifdef TARNWICK_DEV_BUILD
    context.dev_url = "http://localhost:1420/";
#endif
    // Only the address is kept, so the assets have to outlive the context.
    context.assets = &shell::embedded_assets();
    return context;
}

} // namespace lib
