/*
 * Loads a certificate from a file named by the environment and adds it to a web context as an
 * exception for one host; a failed load is printed and leaves the context unchanged.
 */
#include "shell/gtk/test_certificate.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace shell::gtk {

void trust_test_certificate([[maybe_unused]] WebKitWebContext* context) {
#ifdef TARNWICK_TEST_BUILD
    const char* path = std::getenv("TARNWICK_TEST_TRUST_CERT");
    // An empty variable counts as unset.
    if (!path || !*path)
        return;
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(path, &error);
    if (!certificate) {
        std::fprintf(stderr, "test certificate not loaded: %s\n", error->message);
        g_error_free(error);
        return;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.1");
    g_object_unref(certificate);
#endif
}

} // namespace shell::gtk
