#include "shell/plugins/opener/opener_plugin.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace opener {
namespace {

// Runs in the page at document start, after the bridge: links meant for a new window (target
// "_blank", or Ctrl/Shift held) go to the system's browser instead of the web view.
constexpr const char* kPageScript = R"js(
const shell = globalThis.__TARNWICK_SHELL__;
const openedSchemes = ['http:', 'https:', 'mailto:', 'tel:'];
globalThis.addEventListener(
  'click',
  (event) => {
    if (event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!openedSchemes.includes(url.protocol)) return;
    if (link.target.toLowerCase() !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    shell.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  },
  true,
);
)js";

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The handler gets the address as its only argument; no shell reads it. The child starts with
// no blocked signals, whatever this thread's mask is.
common::Result<pid_t> spawn_opener(const std::string& url) {
    SpawnAttributes attributes;
    sigset_t signals;
    ::sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &signals);
    ::sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int error = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv, environ);
    if (error != 0)
        return common::make_error("The address could not be opened: " +
                                  std::string(std::strerror(error)));
    return pid;
}

void open_url(shell::AppHandle& app, shell::Invocation& invocation) {
    auto url = invocation.args.find("url");
    if (url == invocation.args.end() || !url->is_string())
        return invocation.responder->reject("invalid args `url` for command `" +
                                            invocation.command + "`: a string is required");
    const std::string& label = invocation.caller.window_label;
    const shell::Grant* grant = app.context().grant_for(label);
    auto target =
        grant ? match_url(url->get<std::string>(), grant->open_url_patterns) : std::nullopt;
    if (!target)
        return invocation.responder->reject("The address is not allowed for the window " + label +
                                            ".");
    // The handler may run as long as the browser it starts; it is waited for off the loop.
    app.blocking().spawn([target = *target, responder = invocation.responder] {
        auto pid = spawn_opener(target);
        if (!pid)
            return responder->reject(pid.error());
        responder->resolve(nullptr);
        int status = 0;
        while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
        }
    });
}

} // namespace

shell::Plugin build_opener_plugin() {
    shell::Plugin plugin{.name = "opener"};
    plugin.commands["open_url"] = open_url;
    plugin.page_script = kPageScript;
    return plugin;
}

} // namespace opener
