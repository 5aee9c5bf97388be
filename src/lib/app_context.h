#pragma once

#include "shell/context.h"

namespace lib {

// The compiled-in configuration: identity, the window "main", the page's policy, the grants of
// the main window, the update block (data only) and the embedded assets.
shell::AppContext build_app_context();

// The page's content security policy, verbatim; the shell appends script-src to HTML answers.
extern const char* const kContentSecurityPolicy;

} // namespace lib
