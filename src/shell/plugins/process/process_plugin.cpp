/*
 * Both commands end the application's event loop, one with an exit code from the caller, the other
 * asking for a restart. Each answers its caller before it calls end_loop, and a code that fails
 * the checks is rejected with the loop left running.
 */
#include "shell/plugins/process/process_plugin.h"

#include <limits>

namespace process {
namespace {

void exit_process(shell::AppHandle& app, shell::Invocation& invocation) {
    int code = 0;
    auto value = invocation.args.find("code");
    // A missing or null code means 0. The range test comes before get<int>, which would narrow
    // 2147483648 without an error.
    if (value != invocation.args.end() && !value->is_null()) {
        if (!value->is_number_integer() || *value < std::numeric_limits<int>::min() ||
            *value > std::numeric_limits<int>::max())
            return invocation.responder->reject("invalid args `code` for command `" +
                                                invocation.command + "`: an integer is required");
        code = value->get<int>();
    }
    invocation.responder->resolve(nullptr);
    app.end_loop(code, shell::LoopEnd::Exit);
}

void restart_process(shell::AppHandle& app, shell::Invocation& invocation) {
    invocation.responder->resolve(nullptr);
    app.end_loop(0, shell::LoopEnd::Restart);
}

} // namespace

shell::Plugin build_process_plugin() {
    shell::Plugin plugin{.name = "process"};
    plugin.commands["exit"] = exit_process;
    plugin.commands["restart"] = restart_process;
    return plugin;
}

} // namespace process
