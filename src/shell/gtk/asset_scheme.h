#pragma once

#include "shell/context.h"

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Serves the embedded assets as the page's origin (tarnwick://localhost), a secure and
// CORS-enabled scheme, so that the page is a secure context (Web Crypto, module scripts).
// `context` must outlive `web_context`.
void register_asset_scheme(WebKitWebContext* web_context, const AppContext& context);

} // namespace shell::gtk
