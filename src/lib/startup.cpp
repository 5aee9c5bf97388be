#include "lib/startup.h"

#include "lib/app_context.h"
#include "lib/program_plugins.h"
#include "shell/gtk/gtk_shell.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace lib {
namespace {

constexpr int kStartupFailed = 101;
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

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
    // folder holds the notes, the vault key and the web view's storage.
    ::umask(077);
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

        auto front_end = shell::GtkFrontEnd::create(options);
        if (!front_end)
            return fail("error while running Tarnwick: " + front_end.error());
        auto app = builder.build(context, front_end.value()->main_loop());
        if (!app)
            return fail("error while running Tarnwick: " + app.error());
        return front_end.value()->run(*app.value(), context);
    } catch (const std::exception& error) {
        return fail(std::string("error while running Tarnwick: ") + error.what());
    } catch (...) {
        return fail("error while running Tarnwick");
    }
}

} // namespace lib
