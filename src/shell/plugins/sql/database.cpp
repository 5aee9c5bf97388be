/*
 * Runs SQL on one SQLite file through a single connection guarded by a mutex. Opening settles the
 * file modes first, then the handle, then the journal mode, and installs the authorizer last. A
 * Connection holds the mutex and a share of the Database, so close() can't pull the handle away
 * during a statement. Its select and execute prepare one statement, bind JSON values and step it
 * to the end; execute_script takes neither values nor the single-statement check. Transaction
 * borrows a Connection and sends BEGIN, COMMIT and ROLLBACK through execute_script.
 */
#include "shell/plugins/sql/database.h"

#include "common/unique_fd.h"
#include "shell/plugins/sql/errors.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>

namespace sql {

// With statements still unfinalized, sqlite3_close_v2 defers the release until the last one goes,
// where sqlite3_close would fail with SQLITE_BUSY and leave the connection open.
void close_connection(sqlite3* handle) {
    sqlite3_close_v2(handle);
}

namespace {

using Statement = common::UniqueHandle<sqlite3_stmt, sqlite3_finalize>;

constexpr mode_t kFileMode = 0600;

common::Error not_a_file_error() {
    return common::make_error(detail::describe_error(
        "unable to open database file: not a regular file", SQLITE_CANTOPEN, 0));
}

// SQLite gives the -wal and -shm files the mode of the database file, so the database file is
// created (or tightened) to 0600 before SQLite opens it. Answers whether the file is new.
common::Result<bool> prepare_database_file(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Without
    // O_TRUNC an existing database keeps its content.
    common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid())
        return detail::open_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return detail::open_error(errno);
    if (!S_ISREG(info.st_mode))
        return not_a_file_error();
    // The mask takes in the setuid, setgid and sticky bits too. A file at 0644 differs from 0600
    // and is changed through the descriptor, so the file that was checked is the one altered.
    if ((info.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0)
        return detail::open_error(errno);
    // Size decides, not who created the file: an existing file of zero bytes also counts as new
    // and gets the journal mode set in open().
    return info.st_size == 0;
}

// Side files left by an earlier run keep whatever mode they were made with.
common::Result<void> tighten_side_file(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the S_ISREG
    // test then refuses it. Without O_CREAT a missing side file stays missing.
    common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A missing side file is normal, for instance after the last connection closed cleanly.
    if (!fd.valid())
        return errno == ENOENT ? common::Result<void>() : detail::open_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return detail::open_error(errno);
    if (!S_ISREG(info.st_mode))
        return not_a_file_error();
    if ((info.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0)
        return detail::open_error(errno);
    return {};
}

// Statements reach only this file: no other file is attached (VACUUM INTO attaches its target),
// and no pragma moves the file's storage, its journal or its locks. A plain VACUUM attaches an
// unnamed temporary database and stays allowed.
int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
    // SQLite calls this while it compiles a statement, so a denied action fails in prepare, before
    // anything has run.
    switch (action) {
    case SQLITE_ATTACH:
        return first && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_PRAGMA: {
        // Refused outright: they name other folders or let a statement break the file.
        for (const char* name : {"temp_store_directory", "data_store_directory", "writable_schema"})
            if (first && sqlite3_stricmp(first, name) == 0)
                return SQLITE_DENY;
        // Refused as setters only; reading them changes nothing.
        for (const char* name : {"journal_mode", "locking_mode", "mmap_size", "journal_size_limit",
                                 "synchronous", "auto_vacuum", "page_size", "wal_autocheckpoint"})
            if (first && second && sqlite3_stricmp(first, name) == 0)
                return SQLITE_DENY;
        return SQLITE_OK;
    }
    default:
        return SQLITE_OK;
    }
}

// Narrower than std::isspace: a vertical tab is not blank here, and the locale plays no part.
bool is_sql_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// One statement per call: whatever SQLite leaves after the first statement must be blank. A
// comment after the closing semicolon counts as a further statement here.
common::Result<Statement> prepare_single(sqlite3* handle, std::string_view query) {
    // SQLite takes the length as an int, so a longer text would not survive the cast below.
    if (query.size() > static_cast<size_t>(INT_MAX))
        return common::make_error("the query is too long");
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The explicit length matters because a string_view need not end in a zero byte.
    int rc =
        sqlite3_prepare_v3(handle, query.data(), static_cast<int>(query.size()), 0, &raw, &tail);
    Statement statement(raw);
    if (rc != SQLITE_OK)
        return detail::connection_error(handle);
    // Empty text, or text of only blanks and comments, compiles without an error but yields a null
    // statement.
    if (!statement)
        return common::make_error("the query holds no statement");
    // `tail` points into the query's own buffer. "SELECT 1; " leaves one space and passes; "SELECT
    // 1; SELECT 2" stops at the second S.
    for (const char* end = query.data() + query.size(); tail && tail < end; ++tail)
        if (!is_sql_space(*tail))
            return common::make_error(
                "the query holds more than one statement; only one statement is run per call");
    return statement;
}

// "$N" and "?N" name value N; a bare "?" (no name) is the value of its own index.
common::Result<size_t> parameter_number(sqlite3_stmt* statement, int index) {
    // The index is SQLite's slot, the result the position in the values array, and they can
    // differ: in "VALUES ($2, $1)" slot 1 is named "$2" and takes value 2.
    const char* name = sqlite3_bind_parameter_name(statement, index);
    if (!name)
        return static_cast<size_t>(index);
    std::string_view text(name);
    // At most six digits follow the prefix, so the sum can't overflow. "?12" gives 1, then 1 * 10
    // + 2 = 12; ":id" and "@1" fail on their prefix, and "$0" on the zero test below.
    bool positional = text.size() >= 2 && text.size() <= 7 && (text[0] == '$' || text[0] == '?');
    size_t number = 0;
    for (size_t i = 1; positional && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            positional = false;
        else
            number = number * 10 + static_cast<size_t>(text[i] - '0');
    }
    if (!positional || number == 0)
        return common::make_error("the parameter " + std::string(text) +
                                  " is not positional; use $1, $2, ... or ?");
    return number;
}

// `number` serves only the error text; the binding itself goes by `index`.
common::Result<void> bind_value(sqlite3* handle, sqlite3_stmt* statement, int index, size_t number,
                                const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    int rc = SQLITE_OK;
    switch (value.type()) {
    case Type::null:
        rc = sqlite3_bind_null(statement, index);
        break;
    case Type::boolean:
        rc = sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
        break;
    case Type::number_integer:
        rc = sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
        break;
    case Type::number_unsigned: {
        // Past the 64-bit signed range SQLite itself reads an integer literal as a real.
        auto number_value = value.get<std::uint64_t>();
        // 9223372036854775807 is still bound as an integer, 9223372036854775808 as a real.
        if (number_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            rc = sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(number_value));
        else
            rc = sqlite3_bind_double(statement, index, static_cast<double>(number_value));
        break;
    }
    case Type::number_float:
        rc = sqlite3_bind_double(statement, index, value.get<double>());
        break;
    case Type::string: {
        const auto& text = value.get_ref<const std::string&>();
        // get_ref refers to the string inside the JSON value. SQLITE_STATIC makes SQLite keep that
        // pointer, so binding a local copy would leave it dangling at the first step.
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
    }
    case Type::binary: {
        // Only native callers can pass bytes; JSON text from the page never holds them.
        const auto& bytes = value.get_binary();
        rc = sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC);
        break;
    }
    case Type::array:
    case Type::object:
    case Type::discarded:
        return common::make_error("value " + std::to_string(number) +
                                  " is not null, a boolean, a number or a string");
    }
    if (rc != SQLITE_OK)
        return detail::connection_error(handle);
    return {};
}

// `values` must outlive the statement's steps: texts are bound without a copy.
common::Result<void> bind_values(sqlite3* handle, sqlite3_stmt* statement,
                                 const nlohmann::json& values) {
    if (!values.is_array())
        return common::make_error("the values must be an array");
    // This is the largest slot index, not a tally of the parameters. For a lone "?3" it is 3, and
    // the unnamed slots 1 and 2 count as values 1 and 2.
    int count = sqlite3_bind_parameter_count(statement);
    size_t expected = 0;
    for (int index = 1; index <= count; ++index) {
        TRY_ASSIGN(size_t number, parameter_number(statement, index));
        expected = std::max(expected, number);
    }
    // The highest number sets the length: "$1" with "$3" needs three values though the second is
    // never bound. A query without parameters needs an empty array.
    if (expected != values.size())
        return common::make_error("the query takes " + std::to_string(expected) + " values but " +
                                  std::to_string(values.size()) + " were given");
    // A second pass, because only after the length check is values[number - 1] within the array;
    // parameter_number has already ruled out 0.
    for (int index = 1; index <= count; ++index) {
        TRY_ASSIGN(size_t number, parameter_number(statement, index));
        TRY(bind_value(handle, statement, index, number, values[number - 1]));
    }
    return {};
}

nlohmann::json column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
        // The text is fetched before its size: sqlite3_column_text may convert the value to UTF-8,
        // and sqlite3_column_bytes then gives the length of that form. Passing the length keeps
        // embedded zero bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string(text ? text : "",
                           static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
        const auto* bytes =
            static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
        // An empty blob comes back as a null pointer with size 0, so the loop never reads through
        // it.
        auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
        auto array = nlohmann::json::array();
        for (size_t i = 0; i < size; ++i)
            array.push_back(bytes[i]);
        return array;
    }
    default:
        return nullptr;
    }
}

} // namespace

common::Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& file) {
    TRY_ASSIGN(bool is_new, prepare_database_file(file));
    for (const char* suffix : {"-wal", "-shm"})
        TRY(tighten_side_file(file.string() + suffix));

    sqlite3* raw = nullptr;
    // SQLITE_OPEN_CREATE is left out because prepare_database_file has already made the file.
    int rc = sqlite3_open_v2(file.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    // SQLite usually returns a handle even when opening fails. It must still be closed, and it
    // holds the error message read below; null means there was no memory for it.
    common::UniqueHandle<sqlite3, close_connection> handle(raw);
    if (!handle)
        return common::make_error(
            detail::describe_error(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM, 0));
    if (rc != SQLITE_OK)
        return detail::connection_error(handle.get());
    sqlite3_extended_result_codes(handle.get(), 1);
    sqlite3_busy_timeout(handle.get(), static_cast<int>(kBusyTimeout.count()));
    // A lasting property of the file: set once, on the file this load created.
    if (is_new && sqlite3_exec(handle.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr,
                               nullptr) != SQLITE_OK)
        return detail::connection_error(handle.get());
    sqlite3_set_authorizer(handle.get(), authorize, nullptr);

    // make_shared needs a public constructor; the private Key keeps other code from calling it.
    auto database = std::make_shared<Database>(Key{});
    database->handle_ = std::move(handle);
    return database;
}

Connection Database::lock() {
    // std::mutex is not recursive, so a thread must drop its Connection before it calls lock() or
    // close() again. In Connection lock_ is declared after database_ and is destroyed first, so
    // the mutex is released while the Database still exists.
    return Connection(shared_from_this(), std::unique_lock(mutex_));
}

void Database::close() {
    std::lock_guard lock(mutex_);
    handle_.reset();
}

// Checked for each statement, since lock() also succeeds on a closed database.
common::Result<sqlite3*> Connection::handle() const {
    if (!database_->handle_)
        return common::make_error("the database is closed");
    return database_->handle_.get();
}

// A statement that returns no rows, such as a plain UPDATE, still runs here and gives an empty
// array.
common::Result<nlohmann::json> Connection::select(std::string_view query,
                                                  const nlohmann::json& values) {
    TRY_ASSIGN(sqlite3 * db, handle());
    TRY_ASSIGN(Statement statement, prepare_single(db, query));
    TRY(bind_values(db, statement.get(), values));
    auto rows = nlohmann::json::array();
    int columns = sqlite3_column_count(statement.get());
    for (;;) {
        int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE)
            return rows;
        if (rc != SQLITE_ROW)
            return detail::connection_error(db);
        auto row = nlohmann::json::object();
        for (int column = 0; column < columns; ++column) {
            const char* name = sqlite3_column_name(statement.get(), column);
            if (!name)
                return common::make_error(
                    detail::describe_error(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM, 0));
            // Columns that share a name overwrite each other: "SELECT 1 AS n, 2 AS n" gives {"n":
            // 2}. Distinct aliases keep both.
            row[name] = column_value(statement.get(), column);
        }
        rows.push_back(std::move(row));
    }
}

common::Result<ExecuteResult> Connection::execute(std::string_view query,
                                                  const nlohmann::json& values) {
    TRY_ASSIGN(sqlite3 * db, handle());
    TRY_ASSIGN(Statement statement, prepare_single(db, query));
    TRY(bind_values(db, statement.get(), values));
    // Taken before the first step for the comparison below. After an INSERT of three rows, a BEGIN
    // leaves the total unchanged and reports 0 rows, though sqlite3_changes64 would still say 3.
    sqlite3_int64 total_before = sqlite3_total_changes64(db);
    // Rows, as from a RETURNING clause, are stepped over and dropped; stopping at the first would
    // leave the statement unfinished.
    for (;;) {
        int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return detail::connection_error(db);
    }
    // sqlite3_changes64 keeps the count of the last data change, which may be an earlier
    // statement's when this one changed nothing.
    ExecuteResult result;
    if (sqlite3_total_changes64(db) != total_before)
        result.rows_affected = sqlite3_changes64(db);
    // After an UPDATE or DELETE this is still the rowid of an earlier insert, or 0 if the
    // connection has made none.
    result.last_insert_id = sqlite3_last_insert_rowid(db);
    return result;
}

// Execution stops at the first failing statement. What earlier ones did stays, unless the caller
// wrapped the script in a transaction.
common::Result<void> Connection::execute_script(std::string_view script) {
    TRY_ASSIGN(sqlite3 * db, handle());
    std::string text(script); // sqlite3_exec wants a terminated string
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return detail::connection_error(db);
    return {};
}

// Autocommit is off between BEGIN and its COMMIT or ROLLBACK. A closed database answers false.
bool Connection::in_transaction() const {
    auto db = handle();
    return db && sqlite3_get_autocommit(db.value()) == 0;
}

// When BEGIN fails, as it does inside an open transaction, no Transaction is made, so no
// destructor rolls back the outer one.
common::Result<Transaction> Transaction::begin(Connection& connection) {
    TRY(connection.execute_script("BEGIN IMMEDIATE"));
    return Transaction(connection);
}

// Clearing the source matters: its destructor would otherwise roll back the transaction just
// handed over.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    // Some failures (a full disk, an I/O error) end the transaction inside SQLite already.
    if (connection_ && connection_->in_transaction())
        (void)connection_->execute_script("ROLLBACK");
}

// A COMMIT that fails with SQLITE_BUSY leaves the transaction open. connection_ is then kept, so
// the caller can commit again or let the destructor roll back.
common::Result<void> Transaction::commit() {
    if (!connection_)
        return common::make_error("the transaction has ended");
    auto result = connection_->execute_script("COMMIT");
    // Also cleared when the failure itself ended the transaction, so a second commit() reports
    // that instead of sending COMMIT with nothing open.
    if (result || !connection_->in_transaction())
        connection_ = nullptr;
    return result;
}

} // namespace sql
