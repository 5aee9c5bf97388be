/*
 * Attaches the program's plugins, command handler and drag-and-drop hooks to the shell's builder
 * in a single chain.
 */
#include "lib/program_plugins.h"

#include "lib/command_dispatcher.h"
#include "lib/drag_drop_hooks.h"
#include "lib/migrations.h"
#include "lib/native_plugins.h"
#include "shell/plugins/opener/opener_plugin.h"
#include "shell/plugins/process/process_plugin.h"
#include "shell/plugins/sql/sql_plugin.h"

namespace lib {

void register_program(shell::Builder& builder) {
    // The database URL and its migrations are handed over as one pair, which ties the schema steps
    // to that database alone.
    builder.plugin(sql::build_sql_plugin({{kClientDatabaseUrl, client_migrations()}}))
        .plugin(opener::build_opener_plugin())
        .plugin(build_native_markdown_plugin())
        .plugin(build_native_markdown_open_plugin())
        .plugin(build_native_media_plugin())
        .invoke_handler(command_dispatcher)
        .plugin(process::build_process_plugin())
        .on_window_event(forward_window_drag_drop)
        .on_webview_event(forward_webview_drag_drop);
}

} // namespace lib
