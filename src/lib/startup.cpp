#include "lib/startup.h"

#include "common/process_setup.h"
#include "lib/app_context.h"
#include "lib/program_plugins.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/instance.h"
#include "shell/paths.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lib {
namespace {

constexpr int kStartupFailed = 101;
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;
// How long a second launch waits for the running app to raise its window.
constexpr std::chrono::milliseconds kHandOverWait{10000};

struct ContextThreadResult {
    std::optional<shell::AppContext> context;
};

void* build_context_on_thread(void* out) {
    auto* result = static_cast<ContextThreadResult*>(out);
    try {
        result->context = build_app_context();
    } catch (...) {
        result->context.reset();
    }
    return nullptr;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return kStartupFailed;
}

} // namespace

int run(int argc, [[maybe_unused]] char** argv) {
    // Everything this process and the web view's processes create is the user's alone: the data
    // folder holds the notes, the vault key and the web view's storage. Files saved where the
    // user chose get the user's own modes (common::user_file_mode).
    common::narrow_umask();
    common::raise_open_file_limit();
    common::limit_malloc_arenas();
    shell::GtkFrontEnd::prepare_environment();
    try {
        shell::FrontEndOptions options;
        for (int i = 1; i < argc; ++i) {
#ifdef TARNWICK_TEST_BUILD
            if (std::string_view(argv[i]) == "--automation")
                options.automation = true;
#endif
        }

        shell::Builder builder;
        register_program(builder);

        ContextThreadResult built;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kContextThreadStack);
        pthread_t thread;
        int created = pthread_create(&thread, &attributes, build_context_on_thread, &built);
        pthread_attr_destroy(&attributes);
        if (created != 0)
            return fail("unable to create thread with 8MiB stack");
        pthread_join(thread, nullptr);
        if (!built.context)
            return fail("the generated configuration panicked during creation");
        const shell::AppContext& context = *built.context;

        // Decided before anything opens a file of the data folder. A folder that cannot be
        // resolved fails below, as every start-up failure does.
        std::shared_ptr<shell::InstanceClaim> instance;
        if (auto data_dir = shell::resolve_app_data_dir(context.package.bundle_identifier)) {
            instance = std::make_shared<shell::InstanceClaim>(
                shell::InstanceClaim::claim(data_dir.value(), kHandOverWait));
            if (instance->role() == shell::InstanceRole::HandedOver)
                return 0;
        }

        auto front_end = shell::GtkFrontEnd::create(options);
        if (!front_end)
            return fail("error while running Tarnwick: " + front_end.error());
        auto app = builder.build(context, front_end.value()->main_loop());
        if (!app)
            return fail("error while running Tarnwick: " + app.error());
        if (instance)
            app.value()->handle().state().manage(instance);
        return front_end.value()->run(*app.value(), context);
    } catch (const std::exception& error) {
        return fail(std::string("error while running Tarnwick: ") + error.what());
    } catch (...) {
        return fail("error while running Tarnwick");
    }
}

} // namespace lib
