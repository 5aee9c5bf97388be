// Test builds only: trust one certificate for 127.0.0.1, so the desktop tests can reach the
// loopback pairing server over https. Release builds trust the system store alone.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::gtk {

// Reads the PEM file named by TARNWICK_TEST_TRUST_CERT (when set) and trusts it for 127.0.0.1.
// Does nothing in a release build.
void trust_test_certificate(WebKitWebContext* context);

} // namespace shell::gtk
