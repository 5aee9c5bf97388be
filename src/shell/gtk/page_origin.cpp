#include "shell/gtk/page_origin.h"

#include <glib.h>

#include <algorithm>

namespace shell::gtk {

const std::vector<std::string>& page_origins() {
    static const std::vector<std::string> origins = {
        kPageOrigin,
#ifdef TARNWICK_DEV_BUILD
        "http://localhost:1420",
        "http://127.0.0.1:1420",
#endif
    };
    return origins;
}

bool is_page_uri(const char* uri) {
    return is_uri_of(uri, page_origins());
}

bool is_uri_of(const char* uri, const std::vector<std::string>& origins) {
    if (!uri)
        return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
    if (!parsed)
        return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool plain = g_uri_get_userinfo(parsed) == nullptr && scheme && host;
    std::string origin;
    if (plain) {
        origin = std::string(scheme) + "://" + host;
        if (int port = g_uri_get_port(parsed); port >= 0)
            origin += ":" + std::to_string(port);
    }
    // Frees scheme and host too, so origin has to be built before this.
    g_uri_unref(parsed);
    return plain && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

} // namespace shell::gtk
