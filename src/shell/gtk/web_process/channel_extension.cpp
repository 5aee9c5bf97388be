// Runs inside WebKit's web process. It gives the command channel to exactly one frame of each
// page: the main frame, while it shows one of our origins. The check is made on that frame
// itself when its window object is made, never on the page's top address as the UI process sees
// it, so a child frame (sandboxed, opaque, or of our own origin) never holds the channel.
//
// The channel is one function, globalThis.__tarnwickPost(text, done): it sends `text` to the
// UI process as the user message "tarnwick:invoke" and calls done(answerText) once. The bridge
// script takes it at document start and deletes the global, so page scripts reach it only
// through the bridge. Both texts cross as UTF-8 bytes (a file piece is 1.4 MB of them), each
// made once and handed on without another copy.
#include "shell/gtk/page_origin.h"
#include "shell/gtk/web_process/channel_message.h"

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string>& page_origins() {
    static std::vector<std::string> origins;
    return origins;
}

void on_answer(GObject* page, GAsyncResult* result, gpointer done) {
    JSCValue* callback = static_cast<JSCValue*>(done);
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    JSCContext* context = jsc_value_get_context(callback);
    JSCValue* text = nullptr;
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
            GBytes* bytes = g_variant_get_data_as_bytes(parameters);
            text = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
        }
    }
    if (!text)
        text = jsc_value_new_string(context,
                                    R"({"ok":false,"error":"The command channel is closed."})");
    JSCValue* ignored = jsc_value_function_call(callback, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    if (ignored)
        g_object_unref(ignored);
    g_object_unref(text);
    if (reply)
        g_object_unref(reply);
    g_object_unref(callback);
}

// `page` is held weakly: the function lives in a frame of that page and dies with it.
void post(JSCValue* text, JSCValue* done, gpointer page) {
    if (!text || !done || !jsc_value_is_function(done) || !*static_cast<gpointer*>(page))
        return;
    GBytes* bytes = jsc_value_to_string_as_bytes(text);
    if (!bytes)
        return;
    GVariant* parameters = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    WebKitUserMessage* message =
        webkit_user_message_new(shell::gtk::kChannelMessageName, parameters);
    webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(*static_cast<gpointer*>(page)), message,
                                         nullptr, on_answer, g_object_ref(done));
}

void forget_page(gpointer page) {
    auto* slot = static_cast<gpointer*>(page);
    if (*slot)
        g_object_remove_weak_pointer(G_OBJECT(*slot), slot);
    g_free(slot);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame) ||
        !shell::gtk::is_uri_of(webkit_frame_get_uri(frame), page_origins()))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* slot = static_cast<gpointer*>(g_malloc(sizeof(gpointer)));
    *slot = page;
    g_object_add_weak_pointer(G_OBJECT(page), slot);
    JSCValue* function =
        jsc_value_new_function(context, shell::gtk::kChannelFunctionName, G_CALLBACK(post), slot,
                               forget_page, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, shell::gtk::kChannelFunctionName,
                                          JSC_VALUE_PROPERTY_CONFIGURABLE, function);
    g_object_unref(global);
    g_object_unref(function);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, const GVariant* data) {
    if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize count = 0;
        const gchar** origins = g_variant_get_strv(const_cast<GVariant*>(data), &count);
        for (gsize i = 0; i < count; ++i)
            page_origins().emplace_back(origins[i]);
        g_free(origins);
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
