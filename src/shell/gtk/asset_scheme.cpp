/*
 * Serves the embedded assets to the web view over a custom URI scheme. register_asset_scheme()
 * ties the scheme to serve(), which WebKit then calls for a request with the application context
 * as its data. serve() refuses foreign hosts, gets the decoded asset and its policy from
 * serve_asset(), and wraps them in a stream and HTTP headers; a refusal or a miss ends the request
 * with a not-found error.
 */
#include "shell/gtk/asset_scheme.h"

#include "shell/assets.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/page_origin.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstring>
#include <memory>
#include <string>

namespace shell::gtk {
namespace {

void fail(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
    webkit_uri_scheme_request_finish_error(request, error);
    // The request does not take over the error, so it is freed here.
    g_error_free(error);
}

bool is_our_host(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return false;
    const char* host = g_uri_get_host(parsed);
    // g_uri_get_port gives -1 when the address names no port, so only a bare "localhost" passes:
    // "localhost:80" and "me@localhost" are refused. The host text belongs to `parsed`, so it is
    // compared before the unref.
    bool ours = host && std::strcmp(host, "localhost") == 0 && g_uri_get_port(parsed) < 0 &&
                !g_uri_get_userinfo(parsed);
    g_uri_unref(parsed);
    return ours;
}

bool is_text(const std::string& type) {
    return type.starts_with("text/") || type == "application/json" ||
           type == "application/manifest+json" || type == "image/svg+xml";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const AppContext*>(data);
    if (!context.assets || !is_our_host(webkit_uri_scheme_request_get_uri(request)))
        return fail(request, "No such page.");
    auto answer = serve_asset(*context.assets, webkit_uri_scheme_request_get_path(request),
                              context.content_security_policy, kPageOrigin);
    if (!answer)
        return fail(request, "No such page.");

    auto body = std::make_unique<std::string>(std::move(answer->body));
    gsize size = body->size();
    // The bytes point into the string without copying it, and the callback deletes the string when
    // the last reference goes. body gives up ownership only after that callback is in place, so
    // the string has one owner throughout.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size,
        [](gpointer owned) { std::unique_ptr<std::string>(static_cast<std::string*>(owned)); },
        body.get());
    body.release();
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so dropping this one leaves the data alive until the
    // stream is done.
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = answer->content_type;
    // The charset goes on text types only: "text/html" becomes "text/html; charset=utf-8", while
    // "image/png" stays as it is.
    if (is_text(content_type))
        content_type += "; charset=utf-8";
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // WebKitGTK enforces a policy sent this way on a custom scheme (checked: an injected
    // inline script does not run), so the page needs no <meta> copy of it.
    if (answer->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    answer->content_security_policy->c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_asset_scheme(WebKitWebContext* web_context, const AppContext& context) {
    // WebKit keeps the bare pointer and no destroy callback is given, so the context must outlive
    // the web context's use of the scheme. The const_cast only fits the gpointer parameter;
    // serve() reads it back as const.
    webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve,
                                           const_cast<AppContext*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

} // namespace shell::gtk
