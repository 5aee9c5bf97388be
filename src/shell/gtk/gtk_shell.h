// The GTK front end: owns the event loop, the window "main" and its web view, the page's origin
// scheme, the command channel and event delivery. The only place GTK and WebKit are used.
#pragma once

#include "common/result.h"
#include "shell/app.h"
#include "shell/context.h"

#include <memory>

namespace shell {

struct FrontEndOptions {
    bool automation = false; // test builds: hand the web view to a WebDriver session
};

class GtkFrontEnd {
public:
    // Sets what the web view's processes take from the environment when they start. First
    // thing, before any thread: the environment is not safe to change once threads read it.
    static void prepare_environment();
    // Initialises GTK; fails without a display.
    static common::Result<std::unique_ptr<GtkFrontEnd>> create(const FrontEndOptions& options);
    virtual ~GtkFrontEnd() = default;

    virtual MainLoop& main_loop() = 0;
    // Creates the windows of the context, loads the page and runs the loop; answers its exit code.
    virtual int run(App& app, const AppContext& context) = 0;
};

} // namespace shell
