// The checks of tqx5903 doctor that look at a Linux system: the library's
// file, the USB cards' device nodes with the udev rule and the group that
// grant access to them, the virtual-card directory and its sockets, the
// SQLite settings store and the error log's place.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transport/linux/card_socket.h"
#include "transport/linux/usb_ids.h"
#include "tools/doctor.h"
#include "tools/host.h"

namespace tqx::tool::doctor {
namespace {

namespace fs = std::filesystem;
namespace cs = platform::cardsocket;

// installedRule() looks for this file name in each udev directory; the findings quote it when no
// copy is found.
constexpr const char* kRuleName = "70-tqx5903.rules";
// The directories udev reads its rules from, in its own order of precedence.
constexpr const char* kUdevRuleDirectories[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                                "/lib/udev/rules.d"};
// The reload makes udev read its rules again; the trigger replays the device events, so that the
// rules also reach devices already plugged in.
constexpr const char* kReload = "sudo udevadm control --reload && sudo udevadm trigger";

// Follows symbolic links, so a dangling link counts as absent, and so does a path that this user
// may not look up.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Where the rule is installed: a directory udev reads, else where this
// build's install put it (a prefix udev does not read), else "".
struct RulePlace {
    // Empty when no copy was found; callers test this before they speak of a place.
    std::string path;
    bool udevReadsIt = false;
};
// The first directory that holds the rule wins. The install path is tried last, so a rule
// installed straight into a udev directory is reported as one that udev reads.
RulePlace installedRule() {
    for (const char* dir : kUdevRuleDirectories) {
        const std::string path = std::string(dir) + "/" + kRuleName;
        if (exists(path)) return {path, true};
    }
    if (exists(TQX_UDEV_RULE_INSTALLED)) return {TQX_UDEV_RULE_INSTALLED, false};
    return {};
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The login name of the effective user, for the commands that the fixes suggest; the number stands
// in when the user has no password entry, as can happen in a container.
std::string userName() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r() returns 0 with a null result when there is simply no entry, so both have to be
    // tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(::geteuid());
}

// Falls back to the number like userName(), so a finding can name a group that has no entry.
std::string groupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
    return std::to_string(gid);
}

// Tests the effective group first, because getgroups() need not include it in the supplementary
// groups.
bool inGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    // A size of 0 only asks for the number of groups; the second call fetches them.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    // The second call can fail with -1, so `got` is tested before it serves as an offset into the
    // vector.
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The mask drops the file type bits: a regular file's 0100664 becomes "0664". Four octal digits
// and the terminator fit in the buffer.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Takes only absolute values, so a relative XDG_CONFIG_HOME falls through to HOME; returns "" when
// neither variable serves.
std::string userConfigDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.config" : std::string();
}

// Reads the first word of a sysfs file, which drops the newline. A missing or unreadable file
// gives "", which the callers treat as an attribute the device does not have.
std::string attribute(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name);
    std::string value;
    in >> value;
    return value;
}

// Accepts exactly four characters that strtoul() consumes whole, so the result fits 16 bits:
// "04b4" gives 0x04b4. An empty attribute fails on its length, and `value` is then left as it was.
bool parseHex16(const std::string& text, std::uint16_t& value) {
    if (text.size() != 4) return false;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (end != text.c_str() + text.size()) return false;
    value = static_cast<std::uint16_t>(parsed);
    return true;
}

// The store's path as an SQLite URI, every byte that is not plainly safe
// escaped, so that the query string added to it is the only one.
std::string fileUri(const std::string& path) {
    // Upper-case digits for the percent escapes: the path "/a b?c" becomes "file:/a%20b%3Fc", so
    // its question mark cannot begin the query string.
    static const char* const kHex = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            // The high half of the byte comes first, then the low half: a blank, 0x20, gives "20".
            // The unsigned loop variable keeps both indexes within 0 to 15.
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

}  // namespace

// Builds the advice from where the rule was found: reload it, copy it to where udev looks, or
// install it. The text begins with two blanks, which usbCards() cuts off with substr(2); keep them
// in all three branches.
std::string permissionFix() {
    const RulePlace rule = installedRule();
    std::string text;
    if (rule.udevReadsIt) {
        text = "  The udev rule " + rule.path + " is installed: run '" + kReload +
               "'\n  and plug the card in again;";
    } else if (!rule.path.empty()) {
        text = "  The udev rule is installed at " + rule.path + ", where udev does not read it:\n  copy it with 'sudo cp " +
               rule.path + " /etc/udev/rules.d/', run '" + kReload + "'\n  and plug the card in again;";
    } else {
        // Prefers the rule file at the path known from the build; when that is absent, it names
        // the place relative to the source tree.
        const std::string source = exists(TQX_UDEV_RULE_SOURCE) ? std::string(TQX_UDEV_RULE_SOURCE)
                                                                : std::string("packaging/udev/") + kRuleName;
        text = "  Install the udev rule " + source + " into /etc/udev/rules.d ('sudo cp " + source +
               " /etc/udev/rules.d/'),\n  run '" + kReload + "' and plug the card in again;";
    }
    // Joining the group is the alternative to each of the three; it takes effect only at the next
    // login, because a running session keeps its groups.
    return text + "\n  or add yourself to the group plugdev ('sudo usermod -aG plugdev " + userName() +
           "', then log in again).\n";
}

// Finds which file was really loaded by asking the dynamic loader where one of the library's
// functions lies, then compares the release in its name with the tool's own. `library` is the
// handle that the function is looked up in.
Section libraryFile(void* library) {
    Section section{"library", {}};
    std::string error;
    void* function = host::libraryFunction(library, "TQX5903_GetLastErrorEx", error);
    Dl_info info{};
    // Without an address or a file name there is nothing to compare, but the library is loaded all
    // the same, so this still counts as Ok.
    if (function == nullptr || ::dladdr(function, &info) == 0 || info.dli_fname == nullptr) {
        section.findings.push_back({Verdict::Ok, host::libraryFileName() + " loaded (its file is not known)", {}});
        return section;
    }
    std::error_code ignored;
    // Resolves symbolic links, so that a link such as libTQX5903.so.1 leads to the file whose name
    // has the full release.
    const std::string file = fs::weakly_canonical(info.dli_fname, ignored).string();
    // The file's own name carries the release: libTQX5903.so.1.0.0.
    const std::string name = fs::path(file).filename().string();
    // In "libTQX5903.so.1.0.0" the match is at 10, and skipping the four characters of ".so."
    // leaves "1.0.0". A name without ".so." leaves the release empty, and no comparison is made.
    const std::size_t so = name.find(".so.");
    const std::string release = so == std::string::npos ? std::string() : name.substr(so + 4);
    if (release.empty()) {
        section.findings.push_back({Verdict::Ok, "loaded " + file, {}});
    } else if (release == TQX_VERSION) {
        section.findings.push_back({Verdict::Ok, "loaded " + file + " (release " + release + ")", {}});
    } else {
        section.findings.push_back({Verdict::Note,
                                    "loaded " + file + " (release " + release + "), but this tool is release " +
                                        TQX_VERSION,
                                    "install the library and the tool of one release together"});
    }
    return section;
}

// Collects the cards from sysfs first, then judges the rule, and last each card's node. The order
// matters: the verdict on the rule depends on whether a card's node is closed, and a card's fix
// may refer to the rule's finding as "above".
Section usbCards() {
    Section section{"USB cards", {}};
    std::error_code error;
    fs::directory_iterator devices("/sys/bus/usb/devices", error);
    if (error) {
        section.findings.push_back(
            {Verdict::Note, "this system shows no USB bus (/sys/bus/usb is absent: a container?); only virtual cards "
                            "can be used here", {}});
        return section;
    }
    // The user's configuration directory goes into the lookup, and the list is fetched once for
    // the whole scan.
    const auto ids = platform::usbids::cardIds(userConfigDirectory());
    struct Node {
        std::string path, id;
    };
    std::vector<Node> nodes;
    for (const auto& entry : devices) {
        std::uint16_t vendor = 0, product = 0;
        const fs::path dir = entry.path();
        // The directory also lists interfaces, which have no idVendor of their own; their empty
        // attributes fail to parse and the entry is skipped.
        if (!parseHex16(attribute(dir, "idVendor"), vendor) || !parseHex16(attribute(dir, "idProduct"), product) ||
            !platform::usbids::isCard(ids, vendor, product))
            continue;
        const std::string bus = attribute(dir, "busnum"), address = attribute(dir, "devnum");
        // Without both numbers the node's path cannot be formed.
        if (bus.empty() || address.empty()) continue;
        char node[64], id[16];
        // The node's path pads both decimal numbers to three digits: bus 1, device 12 is
        // /dev/bus/usb/001/012.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()), std::atoi(address.c_str()));
        std::snprintf(id, sizeof id, "%04x:%04x", vendor, product);
        nodes.push_back({node, id});
    }
    // Directory iteration has no fixed order; sorting keeps the report the same from run to run.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.path < b.path; });

    const RulePlace rule = installedRule();
    if (rule.udevReadsIt) {
        section.findings.push_back({Verdict::Ok, "the udev rule " + rule.path + " is installed", {}});
    } else {
        // It stands in this user's way only where a card's node is closed
        // to them (root, or a rule of the system's own, may open it anyway).
        const bool closed = std::any_of(nodes.begin(), nodes.end(),
                                        [](const Node& n) { return ::access(n.path.c_str(), R_OK | W_OK) != 0; });
        // With no card plugged in, `closed` is false, so a missing rule is only a note.
        const Verdict verdict = closed ? Verdict::Problem : Verdict::Note;
        const std::string where = rule.path.empty() ? std::string("the udev rule ") + kRuleName + " is not installed"
                                                    : "the udev rule lies at " + rule.path + ", where udev does not read it";
        section.findings.push_back({verdict, where + ": without it only root may open a USB card",
                                    permissionFix().substr(2)});
    }
    if (nodes.empty()) {
        section.findings.push_back({Verdict::Note, "no USB card is plugged in", {}});
        return section;
    }
    for (const auto& node : nodes) {
        struct stat st {};
        // The node can vanish when the card is unplugged during the scan; the mode and group are
        // then left out of the text.
        const bool known = ::stat(node.path.c_str(), &st) == 0;
        const std::string owner = known ? " (mode " + modeText(st.st_mode) + ", group " + groupName(st.st_gid) + ")"
                                        : std::string();
        const std::string card = "card " + node.id + " at " + node.path + owner;
        // Asks for reading and writing together, the same test as the one for `closed` above.
        if (::access(node.path.c_str(), R_OK | W_OK) == 0) {
            section.findings.push_back({Verdict::Ok, card + ": this user may open it", {}});
            continue;
        }
        // When udev does not read the rule, the finding before the cards already carries the full
        // instructions, so the fix only points back to it.
        std::string fix = rule.udevReadsIt ? permissionFix().substr(2) : "install the udev rule, as above";
        // Joining the group helps only if the group has both rights and the user lacks the group:
        // 0664 passes the mask test, 0640 does not, since 0640 & 060 is 040.
        if (known && (st.st_mode & 060) == 060 && !inGroup(st.st_gid))
            fix = "the node's group " + groupName(st.st_gid) + " may open it, and this user is not in it:\n'sudo usermod -aG " +
                  groupName(st.st_gid) + " " + userName() + "', then log in again; or " + fix;
        section.findings.push_back({Verdict::Problem, card + ": this user may not open it", fix});
    }
    return section;
}

// Tries a connection to each socket, because a socket's file alone does not show that a server is
// still behind it. The connection is closed at once and nothing is sent.
Section virtualCards() {
    Section section{"virtual cards", {}};
    const std::string dir = cs::directoryPath();
    // An unusable directory ends the section here, before its sockets are listed or connected to.
    if (const std::string problem = host::cardPlaceProblem(); !problem.empty()) {
        section.findings.push_back({Verdict::Problem, "the card directory " + dir + " cannot be used", problem});
        return section;
    }
    std::vector<std::string> sockets;
    if (cs::listSockets(dir, sockets) != 0) {
        section.findings.push_back({Verdict::Note, "the card directory " + dir + " does not exist: no virtual card is served",
                                    {}});
        return section;
    }
    section.findings.push_back({Verdict::Ok, "the card directory " + dir + " is private to this user", {}});
    int served = 0;
    for (const auto& path : sockets) {
        if (!cs::isSocketName(fs::path(path).filename().string())) continue;
        const cs::SocketAddress address(path);
        // Non-blocking, so that a server with a full queue of waiting connections cannot hold up
        // the doctor.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Stays -1 when the address does not fit or no socket could be made, so neither case can
        // pass for an answer.
        int result = -1;
        if (address.valid() && fd >= 0) {
            do {
                result = ::connect(fd, address.get(), address.size());
            } while (result != 0 && errno == EINTR);
        }
        // Saved before close(), which may change errno.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        // On a non-blocking Unix socket EAGAIN means that the queue of waiting connections is
        // full, so something is listening.
        if (result == 0 || e == EAGAIN) {
            ++served;
            section.findings.push_back({Verdict::Ok, path + ": a server answers", {}});
        } else if (e == ECONNREFUSED) {
            // A refused connection means that the socket's file is there but nobody listens on it.
            section.findings.push_back(
                {Verdict::Problem, path + ": a stale socket, left by a server that ended without removing it",
                 "remove it ('rm " + path + "'), or start 'tqx5903 sim', which removes stale sockets"});
        } else {
            section.findings.push_back({Verdict::Problem, path + ": cannot be reached (" + std::strerror(e) + ")",
                                        "stop the server that made it and start 'tqx5903 sim' again"});
        }
    }
    // Sockets that were tried have findings of their own, so this note is kept for an empty list.
    if (served == 0 && sockets.empty())
        section.findings.push_back({Verdict::Note, "no virtual card is served (tqx5903 sim --card 0 serves one)", {}});
    return section;
}

// Checks from the outside in: the place, the file's existence, its directory, its kind, its access
// rights and last its contents. The first obstacle ends the section, so each check may rely on the
// ones before it.
Section settingsStore() {
    Section section{"settings store", {}};
    const std::string path = host::settingsStoreDescription();
    // Only an absolute path names a store; anything else is shown as the reason that there is
    // none.
    if (path.empty() || path[0] != '/') {
        section.findings.push_back({Verdict::Problem, "no place for the store " + path,
                                    "set HOME (or XDG_CONFIG_HOME) to a directory of your own"});
        return section;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // The first save makes it, in a directory it may have to make too.
        fs::path existing = fs::path(path).parent_path();
        while (!existing.empty() && !exists(existing.string())) existing = existing.parent_path();
        // Making an entry in a directory takes both write and search permission, so the nearest
        // existing ancestor is tested for both.
        if (::access(existing.c_str(), W_OK | X_OK) == 0)
            section.findings.push_back({Verdict::Ok, path + " does not exist yet; the first save makes it", {}});
        else
            section.findings.push_back({Verdict::Problem,
                                        path + " does not exist, and this user may not make it in " + existing.string(),
                                        "make " + fs::path(path).parent_path().string() + " writable for this user"});
        return section;
    }
    // The library writes no store that another user could have put there or
    // swapped: a link, or one in a directory not this user's own alone.
    const std::string dir = fs::path(path).parent_path().string();
    // The stat() above followed links, so only lstat() can tell that the path itself is one.
    struct stat link {}, parent {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        section.findings.push_back({Verdict::Problem, path + " is a symbolic link, which the library does not follow",
                                    "put the file it names in its place ('cp --remove-destination \"$(readlink -f " +
                                        quoted(path) + ")\" " + quoted(path) + "')"});
        return section;
    }
    if (::stat(dir.c_str(), &parent) == 0 && parent.st_uid != ::geteuid()) {
        section.findings.push_back({Verdict::Problem, "the store's directory " + dir + " belongs to another user",
                                    "give it to this user ('sudo chown " + userName() + " " + quoted(dir) + "')"});
        return section;
    }
    // The mask covers the write bits of group and others: 0775 leaves 020 and is refused, 0755
    // leaves 0 and passes.
    if (::stat(dir.c_str(), &parent) == 0 && (parent.st_mode & 022) != 0) {
        section.findings.push_back({Verdict::Problem,
                                    "others may write the store's directory " + dir + " (mode " +
                                        modeText(parent.st_mode) + "), so the library does not use the store",
                                    "'chmod go-w " + quoted(dir) + "'"});
        return section;
    }
    // `st` still describes the store from the stat() at the start; a directory, for instance, ends
    // here before SQLite is asked to open it.
    if (!S_ISREG(st.st_mode)) {
        section.findings.push_back({Verdict::Problem, path + " is not a file",
                                    "move it away ('mv " + quoted(path) + " " + quoted(path + ".old") + "')"});
        return section;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        section.findings.push_back({Verdict::Problem, path + ": this user may not read it",
                                    "give it back to this user ('sudo chown " + userName() + " " + quoted(path) + "')"});
        return section;
    }
    // Sound: SQLite's own check, read-only, so the doctor changes no value. A
    // store this user may not write, with no log to read beside it, is read
    // as immutable (as the library reads it): a read-only open of a store in
    // write-ahead mode would otherwise want to make the log's index file.
    const bool writable = ::access(path.c_str(), W_OK) == 0 &&
                          ::access(fs::path(path).parent_path().c_str(), W_OK) == 0;
    struct stat log {};
    // An immutable open ignores the write-ahead log, so a log with data in it rules that way out:
    // the check would miss the changes that are only in the log.
    const bool logHoldsData = ::stat((path + "-wal").c_str(), &log) == 0 && log.st_size > 0;
    sqlite3* db = nullptr;
    std::string damage;
    // Even a failed open usually leaves a handle in `db`; it supplies the error text below and has
    // to be closed on each way out.
    int rc = writable || logHoldsData
                 ? ::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)
                 : ::sqlite3_open_v2((fileUri(path) + "?immutable=1").c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) {
        ::sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* check = nullptr;
        rc = ::sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
        // A sound store gives the single row "ok"; otherwise the rows describe damage, and the
        // first is enough for the report.
        if (rc == SQLITE_OK && (rc = ::sqlite3_step(check)) == SQLITE_ROW) {
            const auto* result = reinterpret_cast<const char*>(::sqlite3_column_text(check, 0));
            if (result == nullptr || std::strcmp(result, "ok") != 0) damage = result != nullptr ? result : "damaged";
            // SQLITE_ROW is a success here, but the tests below would take it for an error.
            rc = SQLITE_OK;
        }
        ::sqlite3_finalize(check);
    }
    // Checked before the damage, because a lock held longer than the two-second wait says nothing
    // about the store's state.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        section.findings.push_back({Verdict::Note, path + " is locked by another program just now", {}});
        ::sqlite3_close(db);
        return section;
    }
    // Covers failures to open or to run the check, where no row told of damage. The text is copied
    // before the close, since sqlite3_errmsg() points into memory of the handle; without a handle
    // the code alone gives the text.
    if (rc != SQLITE_OK && damage.empty()) damage = db != nullptr ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(rc);
    ::sqlite3_close(db);
    if (!damage.empty()) {
        section.findings.push_back(
            {Verdict::Problem, path + " is damaged (" + damage + "): settings cannot be read or saved",
             "run 'tqx5903 settings reset' (with a card, or add --simulate): the library renames the file aside,\n"
             "to TQX5903.sqlite3.damaged-<UTC time>, and starts an empty store; 'sqlite3 FILE .recover' can\n"
             "still dig the old values out of the renamed file"});
        return section;
    }
    // Needs both the file and its directory to be writable, since SQLite makes its journal or log
    // beside the store.
    if (!writable)
        section.findings.push_back({Verdict::Note, path + " is sound but may only be read: saves fail",
                                    "make the file and its directory writable for this user"});
    else
        section.findings.push_back({Verdict::Ok, path + " is readable, writable and sound", {}});
    return section;
}

// Judges the current directory, because that is where a program's error log goes. Nothing is
// created to find out; only permissions and the kind of an existing file are looked at.
Section errorLog() {
    Section section{"error log", {}};
    std::error_code error;
    const fs::path here = fs::current_path(error);
    if (error) {
        section.findings.push_back({Verdict::Note, "the current directory is unknown: programs run here write no error log",
                                    "run the program from a directory of your own"});
        return section;
    }
    const std::string log = (here / "TQX5903Err.log").string();
    struct stat st {};
    // lstat() does not follow a link, so a symbolic link fails the regular-file test; a link count
    // other than 1 reveals a second hard link to the same file.
    if (::lstat(log.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        section.findings.push_back(
            {Verdict::Note, log + " is not a plain file: the library leaves it alone and writes no log here",
             "remove it, or run programs from another directory"});
    } else if (::access(here.c_str(), W_OK) != 0 && !(::lstat(log.c_str(), &st) == 0 && ::access(log.c_str(), W_OK) == 0)) {
        // Reached when the directory is closed to writing and holds no writable log; an existing
        // log that may be written is enough, as no new entry is needed then.
        section.findings.push_back({Verdict::Note, "programs run here cannot write their error log " + log,
                                    "run them from a directory this user may write"});
    } else {
        section.findings.push_back(
            {Verdict::Ok, "a program run here writes its error log to " + log + " as it ends", {}});
    }
    return section;
}

}  // namespace tqx::tool::doctor
