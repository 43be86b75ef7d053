// The settings store on SQLite: one database file per vendor and application.
//
// Layout (readable with the sqlite3 command line):
//   CREATE TABLE entries(section TEXT COLLATE NOCASE, name TEXT COLLATE NOCASE,
//                        value, PRIMARY KEY(section, name)) WITHOUT ROWID;
// One row per value. `section` is the backslash-separated path ("" for the
// root, "Device-3\ADPara"), `value` an INTEGER or a TEXT. NOCASE folds ASCII
// letters only, so names compare as the Windows registry compares them while
// all other bytes (code-page texts included) are kept and compared unchanged.
// A section exists while it or one of its sub-sections holds a value.
#include "settings/settings.h"

#include <sqlite3.h>

#include <new>
#include <utility>

#include "core/core.h"
#include "platform/directories.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace tqx::settings {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSetupRetryMs = 2;
// ERROR_BADDB: the Windows code for a configuration database that is corrupt.
constexpr std::uint32_t kErrorBadDb = 1009;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries("
    "section TEXT NOT NULL COLLATE NOCASE, "
    "name TEXT NOT NULL COLLATE NOCASE, "
    "value NOT NULL, "
    "PRIMARY KEY(section, name)) WITHOUT ROWID";

constexpr const char* kSelectValue = "SELECT value FROM entries WHERE section = ?1 AND name = ?2";
// The spelling of the first write of a name is kept, as the registry keeps it.
constexpr const char* kUpsertValue =
    "INSERT INTO entries(section, name, value) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(section, name) DO UPDATE SET value = excluded.value";
// A section and its sub-sections: the path itself and every path that starts
// with it and a backslash. Under NOCASE those sort between path + "\" and
// path + "]" (the byte after the backslash), so no pattern matching is needed
// and no byte of the path is special.
constexpr const char* kDeleteSection =
    "DELETE FROM entries WHERE section = ?1 OR (section >= ?2 AND section < ?3)";
constexpr const char* kDeleteAll = "DELETE FROM entries";

// Leaves the Windows code that matches a failed SQLite call as the thread's
// last-error value.
void reportFailure(sqlite3* db, int rc) {
    switch (rc & 0xFF) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: platform::setLastError(kErrorBadDb); return;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: platform::setLastError(platform::kErrorBusy); return;
        case SQLITE_FULL: platform::setLastError(platform::kErrorDiskFull); return;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: platform::setLastError(platform::kErrorAccessDenied); return;
        case SQLITE_NOMEM: platform::setLastError(platform::kErrorNotEnoughMemory); return;
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR: {
            const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
            platform::setLastError(error != 0 ? platform::fromErrno(error) : platform::kErrorIoDevice);
            return;
        }
        default: platform::setLastError(platform::kErrorGenFailure); return;
    }
}

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    // The bytes stay alive until the statement is reset, so SQLite need not copy them.
    sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
}

// Resets a statement and drops its bindings when a use of it ends.
struct StatementUse {
    sqlite3_stmt* statement;
    ~StatementUse() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// Runs one statement that returns no rows.
int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

struct SqliteStore::Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* deleteSection = nullptr;
    sqlite3_stmt* deleteAll = nullptr;

    ~Connection() {
        for (sqlite3_stmt* s : {select, upsert, deleteSection, deleteAll}) sqlite3_finalize(s);
        sqlite3_close(db);
    }

    // Opens the file and prepares the statements. Nothing is written to a
    // file that is not already a database of this layout or an empty one.
    int open(const std::string& path) {
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE,
                                 nullptr);
        if (rc != SQLITE_OK) return rc;
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // Two processes that make a new store at the same moment can find
        // each other in the middle of switching the journal mode or of
        // creating the table, where SQLite reports "busy" at once instead of
        // waiting; the setup is then tried again for as long as a busy
        // write would wait.
        for (int waited = 0;; waited += kSetupRetryMs) {
            rc = setUp();
            if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
            if (waited >= kBusyTimeoutMs) return rc;
            platform::sleepMs(kSetupRetryMs);
        }
        if (rc != SQLITE_OK) return rc;
        for (auto [sql, statement] : {std::pair{kSelectValue, &select}, std::pair{kUpsertValue, &upsert},
                                      std::pair{kDeleteSection, &deleteSection}, std::pair{kDeleteAll, &deleteAll}}) {
            if ((rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr)) != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    }

    int setUp() {
        int rc;
        // Write-ahead logging lets other processes read while one writes;
        // NORMAL syncing keeps the database intact on a crash and makes a
        // write cost a log append rather than a flush to disk.
        if ((rc = execute(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return rc;
        if ((rc = execute(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return rc;
        return execute(db, kSchema);
    }
};

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

SqliteStore::~SqliteStore() = default;

void SqliteStore::useFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path == path_) {
        // A store file deleted or renamed while the connection is open would
        // take every later write with it unseen; start a new file instead.
        int moved = 0;
        if (connection_ != nullptr &&
            sqlite3_file_control(connection_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            closeLocked();
        return;
    }
    closeLocked();
    path_ = path;
}

void SqliteStore::close() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

void SqliteStore::closeLocked() { connection_.reset(); }

SqliteStore::Connection* SqliteStore::connect() {
    if (connection_ != nullptr) return connection_.get();
    if (path_.empty()) {
        platform::setLastError(platform::kErrorPathNotFound);
        return nullptr;
    }
    const auto slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0 &&
        !platform::createDirectories(path_.substr(0, slash), platform::kPrivateDirectoryMode))
        return nullptr;
    auto connection = std::make_unique<Connection>();
    const int rc = connection->open(path_);
    if (rc != SQLITE_OK) {
        reportFailure(connection->db, rc);
        return nullptr;
    }
    connection_ = std::move(connection);
    return connection_.get();
}

template <class Use>
void SqliteStore::withValue(std::string_view section, std::string_view name, Use&& use) {
    Connection* c = connect();
    if (c == nullptr) return;
    StatementUse scope{c->select};
    bindText(c->select, 1, section);
    bindText(c->select, 2, name);
    const int rc = sqlite3_step(c->select);
    if (rc == SQLITE_ROW)
        use(c->select);
    else if (rc != SQLITE_DONE)
        reportFailure(c->db, rc);
}

template <class Bind>
bool SqliteStore::write(std::string_view section, std::string_view name, Bind&& bindValue) {
    std::lock_guard lock(mutex_);
    Connection* c = connect();
    if (c == nullptr) return false;
    StatementUse scope{c->upsert};
    bindText(c->upsert, 1, section);
    bindText(c->upsert, 2, name);
    bindValue(c->upsert);
    const int rc = sqlite3_step(c->upsert);
    if (rc == SQLITE_DONE) return true;
    reportFailure(c->db, rc);
    return false;
}

std::int32_t SqliteStore::readInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
    std::lock_guard lock(mutex_);
    std::int32_t result = defaultValue;
    withValue(section, name, [&](sqlite3_stmt* row) {
        // An integer put in from outside beyond 32 bits keeps its low 32
        // bits, as a registry DWORD would.
        if (sqlite3_column_type(row, 0) == SQLITE_INTEGER)
            result = static_cast<std::int32_t>(static_cast<std::uint32_t>(sqlite3_column_int64(row, 0)));
    });
    return result;
}

std::string SqliteStore::readString(std::string_view section, std::string_view name,
                                    std::string_view defaultText) {
    std::lock_guard lock(mutex_);
    std::string result(defaultText);
    withValue(section, name, [&](sqlite3_stmt* row) {
        const int type = sqlite3_column_type(row, 0);
        if (type != SQLITE_TEXT && type != SQLITE_BLOB) return;
        // The blob view of a text is its bytes as stored, with no conversion.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, 0));
        result.assign(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
    });
    return result;
}

bool SqliteStore::writeInt(std::string_view section, std::string_view name, std::int32_t value) {
    return write(section, name, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 3, value); });
}

bool SqliteStore::writeString(std::string_view section, std::string_view name, std::string_view text) {
    return write(section, name, [&](sqlite3_stmt* s) { bindText(s, 3, text); });
}

bool SqliteStore::deleteSection(std::string_view section) {
    std::lock_guard lock(mutex_);
    Connection* c = connect();
    if (c == nullptr) return false;
    sqlite3_stmt* statement = section.empty() ? c->deleteAll : c->deleteSection;
    StatementUse scope{statement};
    const std::string first = std::string(section) + '\\';
    const std::string last = std::string(section) + ']';
    if (!section.empty()) {
        bindText(statement, 1, section);
        bindText(statement, 2, first);
        bindText(statement, 3, last);
    }
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return true;
    reportFailure(c->db, rc);
    return false;
}

// --- The process's store ------------------------------------------------------------

namespace {

// The store object is never destroyed, so that a thread still saving while
// the process exits finds it intact; the guard below closes its connection
// when the library is unloaded, which lets SQLite fold the write-ahead log
// back into the database file.
alignas(SqliteStore) unsigned char gStoreStorage[sizeof(SqliteStore)];

SqliteStore& processStore() {
    static SqliteStore* store = new (gStoreStorage) SqliteStore();
    return *store;
}

struct CloseAtUnload {
    ~CloseAtUnload() { processStore().close(); }
};
CloseAtUnload gCloseAtUnload;

}  // namespace

std::string userStorePath() {
    const std::string directory = platform::userConfigDirectory();
    if (directory.empty()) return {};
    return directory + "/" + core::vendorKey() + "/" + core::applicationKey() + ".sqlite3";
}

SettingsStore& userStore() {
    SqliteStore& store = processStore();
    store.useFile(userStorePath());
    return store;
}

}  // namespace tqx::settings
