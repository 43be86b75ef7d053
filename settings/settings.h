// Settings persistence: the acquisition parameters and the caller's named
// values of each card, kept in the user's settings store.
//
// Interface
//   SettingsStore                       a per-user tree of sections with integer and text values
//   SqliteStore                         the store kept in one SQLite database file
//   userStore()                         the process's store, at the current user's location
//   saveParaAD / loadParaAD / resetParaAD       the ADPara record, filed under the physical ID
//   saveParaInt / loadParaInt / saveParaString / loadParaString
//                                       named values, filed under the logical ID
//
// Each of the seven functions first asks the card for its IDs; when that
// fails (invalid handle, failed request, unreadable physical ID) it works on
// the sections of ID 0 instead. Layout below the root of the store:
//   (root)              CompanyName, CardType            texts, written by saveParaAD
//   Device-0            DevicePhysID, DeviceLgcID        IDs of the card saved last
//   Device-P\ADPara     the fifteen fields of ADPara     P: physical ID
//   Device-L\Others     the caller's names               L: logical ID
//
// Thread safety: every function may be called from any thread at the same
// time. A SqliteStore serialises its operations on one connection behind a
// mutex; no lock is held across a driver request. Several processes may use
// the same store file at once: one saveParaAD is one unit (one transaction,
// or in the registry a sealed record), so a load sees a record as one save
// wrote it or fails, and no write is lost. A child made by fork must not use
// the store before it has called exec.
//
// Waits: every wait of one of the seven functions for a store that another
// process holds is bounded by one deadline for the whole call (kCallLimit),
// however many values it reads or writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "TQX5903.h"
#include "device/device.h"
#include "platform/thread_annotations.h"

namespace tqx::settings {

// How long one settings call may wait for a store that another process holds.
inline constexpr std::chrono::milliseconds kCallLimit{5000};

// While it lives, bounds the store's waits on the calling thread by one
// deadline, `limit` from now. A nested one never extends the deadline of the
// one around it, so a call made of several store operations (a reset deletes
// and then loads) waits no longer in all than its own limit.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds limit = kCallLimit);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // The calling thread's deadline: that of the innermost CallDeadline, or
    // kCallLimit from now when there is none.
    static std::chrono::steady_clock::time_point current();

private:
    std::chrono::steady_clock::time_point previous_;
    bool hadPrevious_;
};

// One write of a group (SettingsStore::writeAll): an integer or a text.
struct Write {
    std::string_view section;
    std::string_view name;
    std::variant<std::int32_t, std::string_view> value;
};

// One integer of a record read at once (SettingsStore::readRecord).
struct IntRead {
    std::string_view name;
    std::int32_t defaultValue = 0;
    std::int32_t value = 0;  // receives the stored integer, or defaultValue
};

// A tree of sections, each holding named values and sub-sections. A section
// path names sections from the root down, joined by backslashes; the empty
// path is the root. Paths and names compare without regard to the case of
// ASCII letters. One name in a section holds one value, an integer or a text;
// writing either kind replaces the other. Texts are kept byte for byte.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored integer, or `defaultValue` when the section or the name is
    // absent, when the name holds a text, or when the store cannot be read.
    virtual std::int32_t readInt(std::string_view section, std::string_view name,
                                 std::int32_t defaultValue) = 0;
    // Stores the integer, making the section (and its parents) as needed.
    // False when the store refused the write; an earlier value then stays.
    virtual bool writeInt(std::string_view section, std::string_view name, std::int32_t value) = 0;
    // The stored text, or `defaultText` (as readInt).
    virtual std::string readString(std::string_view section, std::string_view name,
                                   std::string_view defaultText) = 0;
    // Stores the text (as writeInt).
    virtual bool writeString(std::string_view section, std::string_view name, std::string_view text) = 0;
    // Removes the section with its values and all its sub-sections. True also
    // when there was nothing to remove; false when the store refused.
    virtual bool deleteSection(std::string_view section) = 0;
    // Whether the calling thread's last read could not consult the store (it
    // was locked past the wait, or could not be read): its default then
    // stood in for a value that may well be stored.
    virtual bool lastReadFailed() const { return false; }

    // Makes the writes in order as one unit: another reader sees none of
    // them or all that were made. Stops at the first refused write and
    // returns false; the writes before it are still kept where the store can
    // keep them. The integers written into `recordSection` form a record
    // that readRecord() knows as written whole. This default makes the
    // writes one by one.
    virtual bool writeAll(std::span<const Write> writes, std::string_view recordSection);
    // Reads the integers of one record as one unit. False when the store
    // could not be read or the record is known to be torn (a save that did
    // not finish); every value then holds its default. This default reads
    // the values one by one.
    virtual bool readRecord(std::string_view section, std::span<IntRead> values);
    // Called by an explicit reset: a store found damaged (not a sound
    // database) is set aside, kept under another name, so that the store
    // starts over empty. Nothing happens to a sound store. This default does
    // nothing.
    virtual void setAsideIfDamaged() {}
};

// The store kept in one SQLite database file, table "entries" with the
// columns section, name and value (an INTEGER or a TEXT). The file and its
// directories (mode 0700) are made on first use; the connection stays open
// until the file changes or the library is unloaded. A file that cannot be
// opened, is not a sound database (a quick integrity check at first open),
// or is a symbolic link, and a directory that is not the user's own or that
// others may write, are never changed or replaced: every read then gives
// its default with lastReadFailed() true and every write fails, with the
// reason as the thread's last-error value. setAsideIfDamaged() renames a
// damaged file aside. A store the process may only read is read as stored,
// with nothing made beside it. Every wait for another process ends at the
// thread's CallDeadline. Safe to use from several threads at once.
class SqliteStore final : public SettingsStore {
public:
    SqliteStore() = default;
    explicit SqliteStore(std::string path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Makes the store use the database file at `path` from the next
    // operation on; the connection to another file is closed, and so is the
    // connection to a file that was deleted or renamed since it was opened.
    // An empty path makes every operation fail.
    void useFile(const std::string& path);
    // Closes the connection; the next operation opens it again.
    void close();
    // Closes the connection and gives back the memory of the file's name, as
    // the library unloads: the store itself lives in static storage that is
    // never destroyed, so nothing it holds may outlive an unload.
    void release();

    std::int32_t readInt(std::string_view section, std::string_view name, std::int32_t defaultValue) override;
    bool writeInt(std::string_view section, std::string_view name, std::int32_t value) override;
    std::string readString(std::string_view section, std::string_view name,
                           std::string_view defaultText) override;
    bool writeString(std::string_view section, std::string_view name, std::string_view text) override;
    bool deleteSection(std::string_view section) override;
    bool lastReadFailed() const override;
    bool writeAll(std::span<const Write> writes, std::string_view recordSection) override;
    bool readRecord(std::string_view section, std::span<IntRead> values) override;
    void setAsideIfDamaged() override;

private:
    struct Connection;
    // The open connection, opened now if needed (with the mutex let go
    // meanwhile); null when the file cannot be used, with SQLite's reason
    // for a failed open in `*failure` when given.
    Connection* connect(int* failure = nullptr) REQUIRES(mutex_);
    void closeLocked() REQUIRES(mutex_);
    // Looks the value up and hands its column to `use`.
    template <class Use>
    void withValue(std::string_view section, std::string_view name, Use&& use) REQUIRES(mutex_);
    template <class Bind>
    bool write(std::string_view section, std::string_view name, Bind&& bindValue);

    Mutex mutex_;
    std::string path_ GUARDED_BY(mutex_);
    std::unique_ptr<Connection> connection_ GUARDED_BY(mutex_);
};

// The store in the current user's registry (Windows): the section path is a
// key below HKEY_CURRENT_USER\<root>, the values are REG_DWORD and REG_SZ
// values of that key, and deleting a section deletes its key with all keys
// below it. An integer read of a text (or of any other type), and a text
// read of anything but a text, give the default; a key or value that is
// there but cannot be read (no access) is a failed read. A record written
// by writeAll carries a seal (the REG_BINARY value "RecordSeal"), which
// readRecord checks. The root of the process's store is
// Software\<vendor key>\<application key>. Safe to use from several threads
// and processes at once: a record's saves, loads and deletion take a lock
// all the user's processes share, and every other operation is one
// registry call.
class RegistryStore final : public SettingsStore {
public:
    explicit RegistryStore(std::string rootKey);
    // Makes the store use another root key from the next operation on.
    void useRoot(std::string rootKey);

    std::int32_t readInt(std::string_view section, std::string_view name, std::int32_t defaultValue) override;
    bool writeInt(std::string_view section, std::string_view name, std::int32_t value) override;
    std::string readString(std::string_view section, std::string_view name,
                           std::string_view defaultText) override;
    bool writeString(std::string_view section, std::string_view name, std::string_view text) override;
    bool deleteSection(std::string_view section) override;
    bool lastReadFailed() const override;
    bool writeAll(std::span<const Write> writes, std::string_view recordSection) override;
    bool readRecord(std::string_view section, std::span<IntRead> values) override;

private:
    std::string keyOf(std::string_view section);

    std::mutex mutex_;
    std::string root_;  // guarded by mutex_
};

// Where the current user's store lives: the user's configuration directory,
// the vendor key, and the application key with ".sqlite3", for example
// ~/.config/Quorvane/TQX5903.sqlite3. Empty when there is no such directory.
// On Windows the registry key, HKEY_CURRENT_USER\Software\Quorvane\TQX5903.
std::string userStorePath();

// The process's store, switched to userStorePath() as it stands now. It
// lives until the process ends; its connection is closed at unload.
SettingsStore& userStore();

// --- The seven settings functions -----------------------------------------------
// Results as the exported functions: 1 for success, 0 for failure.

// Writes the root texts, the IDs into Device-0 and the fifteen values, in
// that order; stops with 0 at the first refused write.
std::int32_t saveParaAD(SettingsStore& store, device::Handle h, const ADPara& record);
// Fills every field, with its default where nothing is stored. 1; 0 when the
// store could not be read (locked past the wait, unreadable): the record then
// holds defaults that may stand for values that are stored.
std::int32_t loadParaAD(SettingsStore& store, device::Handle h, ADPara& record);
// Deletes the card's parameter section and loads the defaults. Always 1.
std::int32_t resetParaAD(SettingsStore& store, device::Handle h, ADPara& record);

// Named values. The card is asked for its IDs first in every case. A null
// name then reads the default and fails a write, without going to the store;
// a null text fails the write; a null default text stands for the empty text.
std::int32_t loadParaInt(SettingsStore& store, device::Handle h, const char* name, std::int32_t defaultValue);
std::int32_t saveParaInt(SettingsStore& store, device::Handle h, const char* name, std::int32_t value);
std::int32_t saveParaString(SettingsStore& store, device::Handle h, const char* name, const char* text);
// Copies the stored text (or the default) with its terminating zero into
// `buffer`, which must hold it. 1; 0 when the store could not be read.
// REQUIRES: buffer is not null.
std::int32_t loadParaString(SettingsStore& store, device::Handle h, const char* name, char* buffer,
                            const char* defaultText);

}  // namespace tqx::settings
