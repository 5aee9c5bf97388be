/*
 * Turns the page's JSON commands into calls on the registry and its SQLite connections.
 * on_blocking_pool wraps each command body: it looks up the registry, hands the owned arguments to
 * a pool thread and there turns the body's result, or an exception, into a resolve or a reject.
 * The bodies for statements follow one order: read the arguments, find the database, lock its
 * connection, run. Set-up has to register the registry first, or every command is rejected.
 */
#include "shell/plugins/sql/sql_plugin.h"

#include "shell/instance.h"
#include "shell/plugins/sql/errors.h"

#include <sqlite3.h>

#include <exception>
#include <optional>
#include <string>

namespace sql {
namespace {

using Json = nlohmann::json;

// Holds references only, so it is valid just for the body call; the pool job owns the command and
// arguments behind it.
struct Request {
    const std::string& command;
    const Json& args;
};

using Body = common::Result<Json> (*)(shell::AppHandle&, DatabaseRegistry&, const Request&);

common::Error invalid_arg(const Request& request, const char* key, const char* wanted) {
    return common::make_error("invalid args `" + std::string(key) + "` for command `" +
                              request.command + "`: " + wanted + " is required");
}

// A missing key, a null and a value of another type all give the same error.
common::Result<std::string> string_arg(const Request& request, const char* key) {
    auto it = request.args.find(key);
    if (it == request.args.end() || !it->is_string())
        return invalid_arg(request, key, "a string");
    return it->get<std::string>();
}

// The values as given, without a copy; each must be a scalar, which binding checks.
common::Result<const Json*> values_arg(const Request& request) {
    // Static because its address is returned. In the other case the pointer leads into
    // request.args, so neither the request's arguments nor the pointer may be passed on beyond the
    // body.
    static const Json kNoValues = Json::array();
    auto it = request.args.find("values");
    if (it == request.args.end() || it->is_null())
        return &kNoValues;
    if (!it->is_array())
        return invalid_arg(request, "values", "an array");
    return &*it;
}

// The shared pointer keeps the Database object alive for the caller even if a close takes it out
// of the registry meanwhile.
common::Result<std::shared_ptr<Database>> loaded(DatabaseRegistry& registry,
                                                 const std::string& url) {
    auto database = registry.find(url);
    if (!database)
        return common::make_error("the database " + url + " is not loaded");
    return database;
}

common::Result<Json> load_command(shell::AppHandle& app, DatabaseRegistry& registry,
                                  const Request& request) {
    TRY_ASSIGN(std::string url, string_arg(request, "db"));
    // registry.load checks this again; doing it here first means an unknown URL gets its own error
    // rather than the busy one below.
    TRY(registry.check_known(url));
    // Another running app owns the data folder (and did not take over this launch): its
    // database is never opened beside it. Worded as SQLite's busy failure, for the start-up panel.
    if (auto instance = app.state().try_get<shell::InstanceClaim>();
        instance && instance->role() == shell::InstanceRole::Busy)
        return common::make_error(detail::describe_error(
            "the data folder is in use by another Tarnwick process", SQLITE_BUSY, 0));
    TRY_ASSIGN(std::filesystem::path data_dir, app.app_data_dir());
    TRY(registry.load(url, data_dir));
    return Json(url);
}

common::Result<Json> select_command(shell::AppHandle&, DatabaseRegistry& registry,
                                    const Request& request) {
    TRY_ASSIGN(std::string url, string_arg(request, "db"));
    TRY_ASSIGN(std::string query, string_arg(request, "query"));
    TRY_ASSIGN(const Json* values, values_arg(request));
    TRY_ASSIGN(auto database, loaded(registry, url));
    // Locked last, so a request with bad arguments or an unloaded database fails without waiting
    // for a statement in progress.
    Connection connection = database->lock();
    return connection.select(query, *values);
}

common::Result<Json> execute_command(shell::AppHandle&, DatabaseRegistry& registry,
                                     const Request& request) {
    TRY_ASSIGN(std::string url, string_arg(request, "db"));
    TRY_ASSIGN(std::string query, string_arg(request, "query"));
    TRY_ASSIGN(const Json* values, values_arg(request));
    TRY_ASSIGN(auto database, loaded(registry, url));
    Connection connection = database->lock();
    TRY_ASSIGN(ExecuteResult result, connection.execute(query, *values));
    return Json{{"rowsAffected", result.rows_affected}, {"lastInsertId", result.last_insert_id}};
}

common::Result<Json> close_command(shell::AppHandle&, DatabaseRegistry& registry,
                                   const Request& request) {
    auto it = request.args.find("db");
    // Only a missing or null db means all databases. A db of another type, such as 5, fails in
    // string_arg instead of closing everything, and a URL that isn't open answers false.
    if (it == request.args.end() || it->is_null())
        return Json(registry.close_all());
    TRY_ASSIGN(std::string url, string_arg(request, "db"));
    return Json(registry.close(url));
}

// Every operation may wait on the disk or on the connection, so none runs on the event loop.
shell::PluginCommand on_blocking_pool(Body body) {
    return [body](shell::AppHandle& app, shell::Invocation& invocation) {
        auto registry = app.state().try_get<DatabaseRegistry>();
        if (!registry)
            return invocation.responder->reject("the SQL plugin is not set up");
        // The job may run after this handler has returned, so it takes the arguments by move and
        // shares ownership of the registry. app is held by reference and must outlive the job.
        app.blocking().spawn([&app, body, registry, command = invocation.command,
                              args = std::move(invocation.args), responder = invocation.responder] {
            // Starts empty because the result is made inside the try. Answering happens after the
            // try, so an exception thrown by resolve is not caught here and followed by a reject.
            std::optional<common::Result<Json>> answer;
            try {
                answer.emplace(body(app, *registry, Request{command, args}));
            } catch (const std::exception& error) {
                answer.emplace(common::make_error(error.what()));
            }
            if (answer->has_value())
                responder->resolve(answer->value());
            else
                responder->reject(answer->error());
        });
    };
}

} // namespace

shell::Plugin build_sql_plugin(MigrationSets migrations) {
    shell::Plugin plugin{.name = "sql"};
    plugin.setup = [migrations =
                        std::move(migrations)](shell::AppHandle& app) -> common::Result<void> {
        // The registry gets a copy, as the captured list is const inside this lambda. On a second
        // set-up manage returns false and the first registry stays in use with its open databases.
        if (!app.state().manage(std::make_shared<DatabaseRegistry>(migrations)))
            return common::make_error("the SQL plugin is set up twice");
        return {};
    };
    plugin.commands["load"] = on_blocking_pool(load_command);
    plugin.commands["select"] = on_blocking_pool(select_command);
    plugin.commands["execute"] = on_blocking_pool(execute_command);
    plugin.commands["close"] = on_blocking_pool(close_command);
    return plugin;
}

// Null also when the plugin has not been set up; the caller can't tell the two cases apart. This
// never opens a database.
std::shared_ptr<Database> loaded_database(shell::AppHandle& app, std::string_view url) {
    auto registry = app.state().try_get<DatabaseRegistry>();
    return registry ? registry->find(url) : nullptr;
}

} // namespace sql
