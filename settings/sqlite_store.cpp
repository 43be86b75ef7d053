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
//     has been folded into the database and truncated. Where the log and its
//     32 KiB index do not fit at all (a small volume), the store goes over to
//     a rollback journal, which SQLite's file format equally allows, so a
//     nearly full volume takes saves for as long as the store itself fits.
//   - A group of writes (writeAll) is one transaction and a record is read
//     in one read transaction, so a save killed halfway leaves the record as
//     it was and a load never mixes two saves.
//   - An existing file that is not a sound database (its header or its pages
//     damaged, cut short) is found by a quick integrity check when it is
//     first opened. It is then never written: reads fail (1009) and writes
//     fail, until an explicit reset sets it aside under the name
//     "<store>.damaged-<UTC time>" and starts an empty store.
//   - The store's directory must be the user's own and writable by nobody
//     else, and the store file is never reached through a symbolic link:
//     another user could otherwise have the library write where they chose.
#include "settings/settings.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <utility>

#include "core/core.h"
#include "platform/directories.h"
#include "platform/linux/errors.h"
#include "platform/system.h"

namespace tqx::settings {

namespace {

constexpr int kBusyTimeoutMs = static_cast<int>(kCallLimit.count());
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
    if (rc == SQLITE_CANTOPEN_SYMLINK) {
        // A link in the store's place is not followed.
        platform::setLastError(platform::kErrorAccessDenied);
        return;
    }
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

// Whether the store file is damaged: not a database, or one whose pages do
// not hold together.
bool isDamage(int rc) { return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT; }

// Whether a failure to open the store means that nothing is stored: no file
// at all, or something else than a file or a link in its place. A damaged
// file, a link and a file that cannot be read may all hide stored values.
bool meansNothingStored(int rc, const std::string& path) {
    if (isDamage(rc)) return false;
    struct stat st {};
    return (rc & 0xFF) == SQLITE_CANTOPEN && rc != SQLITE_CANTOPEN_SYMLINK &&
           (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)));
}

// 0 when `dir` is a directory of the calling user (or of root, who may put
// a store in place for others to read) that nobody else may change, so
// nobody else can put a link or a file of their own in the store's place;
// else the errno that says why not.
int checkStoreDirectory(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return EPERM;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
    return 0;
}

// The name under which a damaged store is kept: "<path>.damaged-<UTC time>",
// with a number added when that name is taken.
std::string setAsideName(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = path + ".damaged-" + stamp;
    struct stat st {};
    for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = path + ".damaged-" + stamp + "-" + std::to_string(n);
    return name;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isNonEmptyFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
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

// Failures that a lack of space explains: the write itself, or making the
// write-ahead log or its index.
bool isOutOfSpace(int rc) {
    return (rc & 0xFF) == SQLITE_FULL || rc == SQLITE_IOERR_SHMSIZE || rc == SQLITE_IOERR_SHMMAP ||
           rc == SQLITE_IOERR_WRITE || rc == SQLITE_IOERR_TRUNCATE;
}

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

void setBusyWait(sqlite3* db, std::chrono::steady_clock::time_point deadline) {
    sqlite3_busy_timeout(db, remainingMs(deadline));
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

    bool readOnly = false;         // opened read-only: the process may not write the store
    bool rollbackJournal = false;  // no room for the write-ahead log: a rollback journal instead
    std::string storePath;         // of a writable store

    // Opens the file and prepares the statements, waiting for another
    // process that holds the file until `deadline` at the latest. Nothing is
    // written to a file that is not already a sound database or an empty
    // one, nothing is made beside a store the process may not write, and a
    // link in the store's place is not followed.
    int open(const std::string& path, std::chrono::steady_clock::time_point deadline) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return SQLITE_CANTOPEN_SYMLINK;
            if (!S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
        }
        const bool existing = isNonEmptyFile(path);
        if (fileExists(path) && ::access(path.c_str(), W_OK) != 0) return openReadOnly(path, deadline, existing);
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) rc = SQLITE_READONLY;
        if (rc == SQLITE_OK && existing) rc = checkSoundWithin(deadline);
        if (rc == SQLITE_OK) rc = setUpWithin(deadline);
        if (rc != SQLITE_OK && !isDamage(rc) && isReadOnlyFailure(rc) && !isOutOfSpace(rc) && fileExists(path))
            return openReadOnly(path, deadline, false);
        if (rc != SQLITE_OK) return rc;
        storePath = path;
        sqlite3_wal_hook(db, afterCommit, this);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return prepare();
    }

    // The quick integrity check of an existing file, before anything could
    // write to it: SQLITE_CORRUPT when its pages do not hold together,
    // SQLITE_NOTADB when it is no database at all.
    int checkSoundWithin(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            setBusyWait(db, deadline);
            const int rc = checkSound();
            if (!isBusy(rc) || remainingMs(deadline) == 0) return rc;
            platform::sleepMs(kSetupRetryMs);
        }
    }

    int checkSound() {
        sqlite3_stmt* check = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(check);
            if (rc == SQLITE_ROW) {
                const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
                rc = verdict != nullptr && std::string_view(verdict) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
            }
        }
        sqlite3_finalize(check);
        return rc;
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
            setBusyWait(db, deadline);
            int rc = setUp();
            // No room for the log or its index: a rollback journal needs only
            // as much room as one save changes.
            if (isOutOfSpace(rc) && !rollbackJournal) rc = useRollbackJournal();
            if (!isBusy(rc) || remainingMs(deadline) == 0) return rc;
            platform::sleepMs(kSetupRetryMs);
        }
    }

    int setUp() {
        int rc;
        // Write-ahead logging lets other processes read while one writes;
        // NORMAL syncing keeps the database intact on a crash and makes a
        // write cost a log append rather than a flush to disk.
        if (!rollbackJournal) {
            if ((rc = execute(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return rc;
            if ((rc = execute(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return rc;
            if ((rc = execute(db, kLogSizeLimit)) != SQLITE_OK) return rc;
        }
        return execute(db, kSchema);
    }

    // Goes over to a rollback journal (deleting the log and its index, once
    // the log is folded into the database), with full syncing, which that
    // journal needs to survive a crash. The file stays an ordinary SQLite
    // database that any reader opens as before.
    int useRollbackJournal() {
        sqlite3_stmt* mode = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=DELETE", -1, &mode, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(mode);
            if (rc == SQLITE_ROW) {
                const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
                rc = name != nullptr && std::string_view(name) == "delete" ? SQLITE_OK : SQLITE_BUSY;
            }
        }
        sqlite3_finalize(mode);
        if (rc != SQLITE_OK) return rc;
        rollbackJournal = true;
        if ((rc = execute(db, "PRAGMA synchronous=FULL")) != SQLITE_OK) return rc;
        return execute(db, kSchema);
    }

    // A store the process may read but not write. Without a log to read, the
    // file is opened as immutable, which reads the database alone and makes
    // no log or index file beside it; a log left with data in it is read
    // through the files that are there.
    int openReadOnly(const std::string& path, std::chrono::steady_clock::time_point deadline, bool check) {
        sqlite3_close(db);
        db = nullptr;
        readOnly = true;
        int rc;
        constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
        if (logHoldsData(path))
            rc = sqlite3_open_v2(path.c_str(), &db, kFlags, nullptr);
        else
            rc = sqlite3_open_v2((fileUri(path) + "?immutable=1").c_str(), &db, kFlags | SQLITE_OPEN_URI, nullptr);
        if (rc != SQLITE_OK) return rc;
        if (check && (rc = checkSoundWithin(deadline)) != SQLITE_OK) return rc;
        setBusyWait(db, deadline);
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
    // more after the log has been folded into the database and truncated,
    // and once more on a rollback journal.
    int step(sqlite3_stmt* statement) {
        int rc = sqlite3_step(statement);
        if (isOutOfSpace(rc)) {
            sqlite3_reset(statement);
            if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
                rc = sqlite3_step(statement);
        }
        if (isOutOfSpace(rc) && !rollbackJournal) {
            sqlite3_reset(statement);
            if (useRollbackJournal() == SQLITE_OK) rc = sqlite3_step(statement);
        }
        return rc;
    }

    // Makes the writes in one transaction. `kept` receives how many of them
    // are stored when it returns: all on success; after a refused write, the
    // ones before it when they could still be committed, else none.
    int writeOnce(std::span<const Write> writes, std::size_t& kept) {
        kept = 0;
        int rc = execute(db, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) return rc;
        std::size_t made = 0;
        int failure = SQLITE_OK;
        for (const Write& w : writes) {
            StatementUse scope{upsert};
            bindText(upsert, 1, w.section);
            bindText(upsert, 2, w.name);
            if (const auto* number = std::get_if<std::int32_t>(&w.value))
                sqlite3_bind_int64(upsert, 3, *number);
            else
                bindText(upsert, 3, std::get<std::string_view>(w.value));
            if ((rc = sqlite3_step(upsert)) != SQLITE_DONE) {
                failure = rc;
                break;
            }
            ++made;
        }
        // Some failures end the transaction themselves; then nothing is kept.
        if (sqlite3_get_autocommit(db) != 0) return failure != SQLITE_OK ? failure : SQLITE_ERROR;
        if ((rc = execute(db, "COMMIT")) != SQLITE_OK) {
            execute(db, "ROLLBACK");
            return failure != SQLITE_OK ? failure : rc;
        }
        kept = made;
        return failure;
    }

    // As writeOnce; a group refused for lack of space is tried again after
    // the log has been folded and truncated, and then on a rollback journal.
    int writeGroup(std::span<const Write> writes, std::chrono::steady_clock::time_point deadline) {
        setBusyWait(db, deadline);
        std::size_t kept = 0;
        int rc = writeOnce(writes, kept);
        if (isOutOfSpace(rc) && kept < writes.size() &&
            sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
            rc = writeOnce(writes, kept);
        if (isOutOfSpace(rc) && kept < writes.size() && !rollbackJournal && useRollbackJournal() == SQLITE_OK)
            rc = writeOnce(writes, kept);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return rc;
    }

    // Reads the values of one section in one read transaction.
    int readGroup(std::string_view section, std::span<IntRead> values,
                  std::chrono::steady_clock::time_point deadline) {
        setBusyWait(db, deadline);
        int rc = execute(db, "BEGIN");
        for (std::size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i) {
            StatementUse scope{select};
            bindText(select, 1, section);
            bindText(select, 2, values[i].name);
            values[i].value = values[i].defaultValue;
            rc = sqlite3_step(select);
            if (rc == SQLITE_ROW && sqlite3_column_type(select, 0) == SQLITE_INTEGER)
                values[i].value = static_cast<std::int32_t>(static_cast<std::uint32_t>(sqlite3_column_int64(select, 0)));
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        if (sqlite3_get_autocommit(db) == 0) execute(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK");
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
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

void SqliteStore::release() {
    MutexLock lock(mutex_);
    closeLocked();
    std::string().swap(path_);
}

void SqliteStore::closeLocked() { connection_.reset(); }

SqliteStore::Connection* SqliteStore::connect(int* failure) {
    if (failure != nullptr) *failure = SQLITE_OK;
    if (connection_ != nullptr) return connection_.get();
    const std::string path = path_;
    if (path.empty()) {
        platform::setLastError(platform::kErrorPathNotFound);
        return nullptr;
    }
    const auto deadline = CallDeadline::current();
    // Set up without the mutex, so that the other settings calls of the
    // process do not all queue behind one that waits for a locked file.
    mutex_.unlock();
    auto connection = std::make_unique<Connection>();
    const auto slash = path.find_last_of('/');
    const std::string directory = slash != std::string::npos && slash > 0 ? path.substr(0, slash) : std::string();
    int rc = SQLITE_OK;
    int directoryError = 0;
    if (!directory.empty() && !platform::createDirectories(directory, platform::kPrivateDirectoryMode)) {
        connection.reset();
    } else if (!directory.empty() && (directoryError = checkStoreDirectory(directory)) != 0) {
        // Another user's directory may hold values planted for us: the store
        // cannot be trusted, and is neither read nor written.
        platform::setLastErrorFromErrno(directoryError);
        tLastOpenFailed = true;
        connection.reset();
    } else if ((rc = connection->open(path, deadline)) != SQLITE_OK) {
        reportFailure(connection->db, rc);
        tLastOpenFailed = !meansNothingStored(rc, path);
        if (failure != nullptr) *failure = rc;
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
    setBusyWait(c->db, CallDeadline::current());
    StatementUse scope{c->select};
    bindText(c->select, 1, section);
    bindText(c->select, 2, name);
    const int rc = sqlite3_step(c->select);
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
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
    setBusyWait(c->db, CallDeadline::current());
    StatementUse scope{c->upsert};
    bindText(c->upsert, 1, section);
    bindText(c->upsert, 2, name);
    bindValue(c->upsert);
    const int rc = c->step(c->upsert);
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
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
    setBusyWait(c->db, CallDeadline::current());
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
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
    if (rc == SQLITE_DONE) return true;
    reportFailure(c->db, rc);
    return false;
}

bool SqliteStore::writeAll(std::span<const Write> writes, std::string_view /*recordSection*/) {
    MutexLock lock(mutex_);
    Connection* c = connect();
    if (c == nullptr) return false;
    const int rc = c->writeGroup(writes, CallDeadline::current());
    if (rc == SQLITE_OK) return true;
    reportFailure(c->db, rc);
    return false;
}

bool SqliteStore::readRecord(std::string_view section, std::span<IntRead> values) {
    MutexLock lock(mutex_);
    for (IntRead& v : values) v.value = v.defaultValue;
    tLastOpenFailed = false;
    Connection* c = connect();
    if (c == nullptr) {
        tLastReadFailed = tLastOpenFailed;
        return !tLastReadFailed;
    }
    const int rc = c->readGroup(section, values, CallDeadline::current());
    tLastReadFailed = rc != SQLITE_OK;
    if (rc == SQLITE_OK) return true;
    // Nothing of a record read in part is handed out.
    for (IntRead& v : values) v.value = v.defaultValue;
    reportFailure(c->db, rc);
    return false;
}

void SqliteStore::setAsideIfDamaged() {
    MutexLock lock(mutex_);
    int failure = SQLITE_OK;
    if (connect(&failure) != nullptr || !isDamage(failure)) return;
    const std::string path = path_;
    // The log and its index go with the file, so that the set can still be
    // looked into (sqlite3's .recover) under the new name.
    const std::string aside = setAsideName(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        platform::setLastErrorFromErrno(errno);
        return;
    }
    for (const char* suffix : {"-wal", "-shm"}) ::rename((path + suffix).c_str(), (aside + suffix).c_str());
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
    ~CloseAtUnload() { processStore().release(); }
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
