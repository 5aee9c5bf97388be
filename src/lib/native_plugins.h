/*
 * Declares the builders that describe the program's native plugins to the shell.
 */
#pragma once

#include "shell/app.h"

namespace lib {

shell::Plugin build_native_markdown_plugin();
shell::Plugin build_native_markdown_open_plugin();
shell::Plugin build_native_media_plugin();

} // namespace lib
