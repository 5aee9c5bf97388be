#include "lib/migrations.h"
#include "pairing_store/pairing_store.h"
#include "shell/plugins/sql/database.h"
#include "shell/plugins/sql/sql_plugin.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

namespace pairing_store {
namespace {

using nlohmann::json;

// Both statements take ?1 serverUrl, ?2 serverToken, ?3 vaultKey, ?4 the session id, each as its
// JSON string form. SQLite runs the SELECT of an INSERT into its own table to the end before the
// first row goes in, so the test sees the table as it was.
constexpr std::string_view kImportUpsert =
    "INSERT INTO meta (key, value_json) SELECT column1, column2 FROM (VALUES ('serverUrl', ?1), "
    "('serverToken', ?2), ('vaultKey', ?3), ('pairingImportId', ?4)) WHERE NOT EXISTS (SELECT 1 "
    "FROM meta WHERE key IN ('serverUrl', 'serverToken', 'vaultKey') AND value_json NOT IN "
    "('null', '\"\"')) ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json";
constexpr std::string_view kImportCount =
    "SELECT count(*) AS matching FROM meta WHERE (key = 'serverUrl' AND value_json = ?1) OR (key "
    "= 'serverToken' AND value_json = ?2) OR (key = 'vaultKey' AND value_json = ?3) OR (key = "
    "'pairingImportId' AND value_json = ?4)";
constexpr int64_t kRows = 4;

} // namespace

common::Result<bool> import_pairing_config(shell::AppHandle& app,
                                           const requests::ImportRequest& request) {
    auto database = sql::loaded_database(app, lib::kClientDatabaseUrl);
    if (!database)
        return common::make_error(kDatabaseNotLoaded);
    if (!validate_pairing_config(request))
        return common::make_error(kInvalidConfig);

    json values = json::array();
    for (std::string_view value : std::initializer_list<std::string_view>{
             request.server_url, request.server_token, request.vault_key, request.session_id}) {
        TRY_ASSIGN(std::string encoded, encode_pairing_value_json(value));
        values.push_back(std::move(encoded));
    }

    // The database's own text stays out of the answer, as the request's values do.
    sql::Connection connection = database->lock();
    auto written = connection.execute(kImportUpsert, values);
    if (!written)
        return common::make_error(kStorageFailed);
    if (written->rows_affected == kRows)
        return true;

    auto rows = connection.select(kImportCount, values);
    if (!rows || rows->size() != 1 || !(*rows)[0]["matching"].is_number_integer())
        return common::make_error(kStorageFailed);
    return (*rows)[0]["matching"].get<int64_t>() == kRows;
}

} // namespace pairing_store
