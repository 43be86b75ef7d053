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
//
// Waits and failures:
//   - Another process may hold the file locked. Every wait for it is bounded
//     by the busy timeout, the first open's whole setup included, and the
//     store's mutex is not held while a connection is being set up.
//   - A store the process may not write (a read-only file, or one in a
//     read-only directory, where the write-ahead log cannot be made) is read
//     through a read-only connection that makes no file of its own: values
//     read back as stored and writes fail (5). Only when the file cannot be
//     read at all does a read fail, and the caller learns so
//     (lastReadFailed()) rather than taking the default for the value.
//   - The write-ahead log is checkpointed early and cut back to a small size,
//     and a write refused for lack of space is tried once more after the log
//     has been folded into the database and truncated, so a nearly full
//     volume takes saves for as long as the store itself fits.
#include "settings/settings.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <utility>

#include "core/core.h"
#include "platform/directories.h"
#include "platform/linux/errors.h"
#include "platform/system.h"

namespace tqx::settings {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSetupRetryMs = 2;
// The log is folded back into the database every this many pages, or every
// few pages once the volume runs short of space, and cut back to 64 KiB when
// it starts over. Each fold costs two flushes to disk, so a roomy volume
// gets them seldom.
constexpr int kCheckpointPages = 256;
constexpr int kCheckpointPagesWhenShort = 8;
constexpr unsigned long long kShortOfSpaceBytes = 16ull << 20;
constexpr const char* kLogSizeLimit = "PRAGMA journal_size_limit=65536";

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
        case SQLITE_CORRUPT: platform::setLastError(platform::kErrorBadDb); return;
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

// Whether the calling thread's last read could not consult the store.
thread_local bool tLastReadFailed = false;
// Whether the calling thread's last failed open of the store found a store
// it could not read (rather than none at all).
thread_local bool tLastOpenFailed = false;

// Whether a failure to open the store means that nothing is stored: no file
// at all, something else than a file in its place, or a file that is not a
// database (and so holds no values of ours).
bool meansNothingStored(int rc, const std::string& path) {
    if ((rc & 0xFF) == SQLITE_NOTADB) return true;
    struct stat st {};
    return (rc & 0xFF) == SQLITE_CANTOPEN && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode));
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A log that holds something not yet folded into the database.
bool logHoldsData(const std::string& path) {
    struct stat st {};
    return ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

// `path` as a file: URI, each byte that is not plainly safe written %XX.
std::string fileUri(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool isBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Failures that come from the store being unwritable here: the file, or the
// directory where the log and its index would be made.
bool isReadOnlyFailure(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH: return true;
        case SQLITE_IOERR: return true;  // for instance EROFS while making the log's index
        default: return false;
    }
}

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

    bool readOnly = false;  // opened read-only: the process may not write the store
    std::string storePath;  // of a writable store

    // Opens the file and prepares the statements, within the busy timeout
    // however long another process holds the file. Nothing is written to a
    // file that is not already a database of this layout or an empty one,
    // and nothing is made beside a store the process may not write.
    int open(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
        if (fileExists(path) && ::access(path.c_str(), W_OK) != 0) return openReadOnly(path, deadline);
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE,
                                 nullptr);
        if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) rc = SQLITE_READONLY;
        if (rc == SQLITE_OK) rc = setUpWithin(deadline);
        if (rc != SQLITE_OK && isReadOnlyFailure(rc) && fileExists(path)) return openReadOnly(path, deadline);
        if (rc != SQLITE_OK) return rc;
        storePath = path;
        sqlite3_wal_hook(db, afterCommit, this);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return prepare();
    }

    // After each commit: folds the log into the database once it has grown
    // past its bound, without waiting for readers (they finish the fold).
    static int afterCommit(void* self, sqlite3* db, const char* schema, int logPages) {
        if (logPages < kCheckpointPagesWhenShort) return SQLITE_OK;
        if (logPages < kCheckpointPages) {
            struct statvfs volume {};
            const auto* connection = static_cast<const Connection*>(self);
            if (::statvfs(connection->storePath.c_str(), &volume) != 0 ||
                static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize >= kShortOfSpaceBytes)
                return SQLITE_OK;
        }
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }

    // Two processes that make a new store at the same moment can find each
    // other in the middle of switching the journal mode or of creating the
    // table, where SQLite reports "busy" at once instead of waiting; the
    // setup is then tried again. Each try waits only for what is left of
    // the one timeout.
    int setUpWithin(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            sqlite3_busy_timeout(db, remainingMs(deadline));
            const int rc = setUp();
            if (!isBusy(rc) || remainingMs(deadline) == 0) return rc;
            platform::sleepMs(kSetupRetryMs);
        }
    }

    int setUp() {
        int rc;
        // Write-ahead logging lets other processes read while one writes;
        // NORMAL syncing keeps the database intact on a crash and makes a
        // write cost a log append rather than a flush to disk.
        if ((rc = execute(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return rc;
        if ((rc = execute(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return rc;
        if ((rc = execute(db, kLogSizeLimit)) != SQLITE_OK) return rc;
        return execute(db, kSchema);
    }

    // A store the process may read but not write. Without a log to read, the
    // file is opened as immutable, which reads the database alone and makes
    // no log or index file beside it; a log left with data in it is read
    // through the files that are there.
    int openReadOnly(const std::string& path, std::chrono::steady_clock::time_point deadline) {
        sqlite3_close(db);
        db = nullptr;
        readOnly = true;
        int rc;
        if (logHoldsData(path))
            rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
        else
            rc = sqlite3_open_v2((fileUri(path) + "?immutable=1").c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
        if (rc != SQLITE_OK) return rc;
        sqlite3_busy_timeout(db, remainingMs(deadline));
        rc = prepare();
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return rc;
    }

    int prepare() {
        int rc = SQLITE_OK;
        for (auto [sql, statement] : {std::pair{kSelectValue, &select}, std::pair{kUpsertValue, &upsert},
                                      std::pair{kDeleteSection, &deleteSection}, std::pair{kDeleteAll, &deleteAll}}) {
            if ((rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr)) != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    }

    // Runs a write statement; one refused for lack of space is tried once
    // more after the log has been folded into the database and truncated.
    int step(sqlite3_stmt* statement) {
        int rc = sqlite3_step(statement);
        if ((rc & 0xFF) == SQLITE_FULL) {
            sqlite3_reset(statement);
            if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
                rc = sqlite3_step(statement);
        }
        return rc;
    }
};

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

SqliteStore::~SqliteStore() = default;

void SqliteStore::useFile(const std::string& path) {
    MutexLock lock(mutex_);
    if (path == path_) {
        // A store file deleted or renamed while the connection is open would
        // take every later write with it unseen; start a new file instead.
        // A read-only connection sees the file as it was when opened, and
        // may see it writable again, so it serves one call only.
        int moved = 0;
        if (connection_ != nullptr &&
            (connection_->readOnly ||
             (sqlite3_file_control(connection_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)))
            closeLocked();
        return;
    }
    closeLocked();
    path_ = path;
}

void SqliteStore::close() {
    MutexLock lock(mutex_);
    closeLocked();
}

void SqliteStore::closeLocked() { connection_.reset(); }

SqliteStore::Connection* SqliteStore::connect() {
    if (connection_ != nullptr) return connection_.get();
    const std::string path = path_;
    if (path.empty()) {
        platform::setLastError(platform::kErrorPathNotFound);
        return nullptr;
    }
    // Set up without the mutex, so that the other settings calls of the
    // process do not all queue behind one that waits for a locked file.
    mutex_.unlock();
    auto connection = std::make_unique<Connection>();
    const auto slash = path.find_last_of('/');
    int rc = SQLITE_OK;
    if (slash != std::string::npos && slash > 0 &&
        !platform::createDirectories(path.substr(0, slash), platform::kPrivateDirectoryMode)) {
        connection.reset();
    } else if ((rc = connection->open(path)) != SQLITE_OK) {
        reportFailure(connection->db, rc);
        tLastOpenFailed = !meansNothingStored(rc, path);
        connection.reset();
    }
    mutex_.lock();
    if (connection_ != nullptr) return connection_.get();  // another thread was quicker
    if (connection == nullptr || path != path_) return nullptr;
    connection_ = std::move(connection);
    return connection_.get();
}

template <class Use>
void SqliteStore::withValue(std::string_view section, std::string_view name, Use&& use) {
    tLastOpenFailed = false;
    Connection* c = connect();
    if (c == nullptr) {
        tLastReadFailed = tLastOpenFailed;
        return;
    }
    StatementUse scope{c->select};
    bindText(c->select, 1, section);
    bindText(c->select, 2, name);
    const int rc = sqlite3_step(c->select);
    tLastReadFailed = rc != SQLITE_ROW && rc != SQLITE_DONE;
    if (rc == SQLITE_ROW)
        use(c->select);
    else if (rc != SQLITE_DONE)
        reportFailure(c->db, rc);
}

bool SqliteStore::lastReadFailed() const { return tLastReadFailed; }

template <class Bind>
bool SqliteStore::write(std::string_view section, std::string_view name, Bind&& bindValue) {
    MutexLock lock(mutex_);
    Connection* c = connect();
    if (c == nullptr) return false;
    StatementUse scope{c->upsert};
    bindText(c->upsert, 1, section);
    bindText(c->upsert, 2, name);
    bindValue(c->upsert);
    const int rc = c->step(c->upsert);
    if (rc == SQLITE_DONE) return true;
    reportFailure(c->db, rc);
    return false;
}

std::int32_t SqliteStore::readInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
    MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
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
    const int rc = c->step(statement);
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
