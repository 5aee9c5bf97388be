// Sends each input through the command channel as the page's bridge would: the bytes after the
// first are the message text, read by the shell's message parser; a message it accepts goes, under
// the command the first byte picks, to the event route or to the SQL plugin (on a database of a
// scratch data folder, with fixed query texts), whose request decoding then meets it. Findings
// besides the sanitizers' reports: a call not answered within 10 s, and a message nested past the
// bound that is accepted.
#include "common/uuid.h"
#include "lib/migrations.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/plugins/sql/sql_plugin.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace {

constexpr std::array<const char*, 8> kNames = {
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:sql|load",
    "plugin:sql|select", "plugin:sql|execute",   "plugin:sql|close",    "plugin:sql|nothing",
};

// A query text that is a string is replaced by one of these (by the first byte's high bits): the
// target is the request's decoding and binding, not SQLite's parser, and no statement may run long.
constexpr std::array<const char*, 4> kQueries = {
    "SELECT $1",
    "SELECT key FROM meta WHERE key = $1",
    "INSERT OR REPLACE INTO meta (key, value_json) VALUES ($1, $2)",
    "SELECT ?1, ?2, ?3",
};

class InlineLoop : public shell::MainLoop {
public:
    void post(std::function<void()> task) override { task(); }
    bool on_loop_thread() const override { return true; }
};

// Events are written out as the window would receive them, and dropped.
class DiscardingSink : public shell::EventSink {
public:
    void deliver_event(const std::string&, const std::string&, const std::string&) override {}
};

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/tarnwick-channel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        home = pattern;
        ::setenv("XDG_DATA_HOME", pattern, 1);
        context.package.bundle_identifier = "app.tarnwick.fuzz";
        std::set<std::string> operations;
        for (const char* name : kNames)
            operations.insert(std::string(name).substr(7));
        context.grants.push_back({.window_label = "main", .operations = operations});
        shell::Builder builder;
        builder.plugin(
            sql::build_sql_plugin({{lib::kClientDatabaseUrl, lib::client_migrations()}}));
        auto built = builder.build(context, loop);
        if (!built)
            std::abort();
        app = std::move(built).value();
        app->handle().set_event_sink(&sink);
    }
    ~Fixture() {
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    std::filesystem::path home;
    InlineLoop loop;
    DiscardingSink sink;
    shell::AppContext context;
    std::unique_ptr<shell::App> app;
};

std::unique_ptr<Fixture> made;

void send(const std::string& name, nlohmann::json args) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    shell::Invocation call{
        .command = name,
        .args = std::move(args),
        .caller = {.window_label = "main"},
        .responder = std::make_shared<shell::Responder>(
            made->loop, [answered](bool, std::string) { answered->set_value(); })};
    made->app->invoke(std::move(call));
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)common::new_uuid_v4();
    made = std::make_unique<Fixture>();
    std::atexit([] { made.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string name = kNames[data[0] % kNames.size()];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto message = shell::parse_command_message(text);
    if (!message)
        return 0;
    if (common::nests_deeper_than(text, shell::kMaxMessageDepth))
        std::abort();
    nlohmann::json& args = message.value().args;
    if (auto query = args.find("query"); query != args.end() && query->is_string())
        *query = kQueries[(data[0] >> 3) % kQueries.size()];
    send(name, std::move(args));
    return 0;
}
