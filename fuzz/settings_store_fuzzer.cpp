// The settings store with arbitrary section paths, value names and texts:
// a sequence of writes, deletes and reads on a store file agrees at every
// step with a plain model of the store (names and paths compared without
// regard to the case of ASCII letters, texts kept byte for byte, integers
// and texts sharing one name), and no input changes what a statement does:
// the table holds exactly the model's rows afterwards.
//
// Input: a list of operations, [op][section length][name length][bytes...].
// Paths and names are cut at a zero byte, as they arrive from C callers;
// texts may hold zero bytes.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "settings/settings.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string foldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

using Value = std::variant<std::int32_t, std::string>;
using Key = std::pair<std::string, std::string>;  // folded section, folded name

struct Model {
    std::map<Key, Value> values;

    static Key key(std::string_view section, std::string_view name) { return {foldCase(section), foldCase(name)}; }
    void write(std::string_view section, std::string_view name, Value v) { values[key(section, name)] = std::move(v); }
    // A section goes with all the sections below it; the root with everything.
    void removeSection(std::string_view section) {
        const std::string s = foldCase(section);
        for (auto it = values.begin(); it != values.end();) {
            const std::string& at = it->first.first;
            const bool inside = s.empty() || at == s || (at.size() > s.size() && at.compare(0, s.size(), s) == 0 && at[s.size()] == '\\');
            it = inside ? values.erase(it) : std::next(it);
        }
    }
    const Value* find(std::string_view section, std::string_view name) const {
        const auto it = values.find(key(section, name));
        return it == values.end() ? nullptr : &it->second;
    }
};

struct Fixture {
    std::string directory;
    std::unique_ptr<tqx::settings::SqliteStore> store;
    sqlite3* observer = nullptr;  // a connection of its own, to count the rows

    Fixture() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tqx-settings-fuzz-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr);
        directory = pattern;
        store = std::make_unique<tqx::settings::SqliteStore>(directory + "/store.sqlite3");
        require(store->writeInt("", "created", 1));  // makes the file and its table
        require(sqlite3_open_v2((directory + "/store.sqlite3").c_str(), &observer, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK);
    }

    std::int64_t rows() {
        sqlite3_stmt* statement = nullptr;
        require(sqlite3_prepare_v2(observer, "SELECT count(*) FROM entries", -1, &statement, nullptr) == SQLITE_OK);
        require(sqlite3_step(statement) == SQLITE_ROW);
        const std::int64_t n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return n;
    }
};

Fixture& fixture() {
    // Lives for the whole run; its files are removed when the fuzzer exits.
    static Fixture* f = [] {
        auto* made = new Fixture();
        std::atexit([] {
            for (const char* file : {"/store.sqlite3", "/store.sqlite3-wal", "/store.sqlite3-shm"})
                unlink((fixture().directory + file).c_str());
            rmdir(fixture().directory.c_str());
        });
        return made;
    }();
    return *f;
}

// Reads the store's answers for one key and compares them with the model's.
void check(tqx::settings::SettingsStore& store, const Model& model, std::string_view section, std::string_view name) {
    constexpr std::int32_t kDefault = -123456789;
    const std::string defaultText("\x01no such value\xFF", 15);
    const Value* v = model.find(section, name);
    const auto* number = v != nullptr ? std::get_if<std::int32_t>(v) : nullptr;
    const auto* text = v != nullptr ? std::get_if<std::string>(v) : nullptr;
    require(store.readInt(section, name, kDefault) == (number != nullptr ? *number : kDefault));
    require(store.readString(section, name, defaultText) == (text != nullptr ? *text : defaultText));
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;

    bool more(std::size_t n) const { return pos + n <= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string bytes(std::size_t n) {
        n = std::min(n, size - pos);
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
};

std::string cutAtZero(std::string s) {
    if (const auto zero = s.find('\0'); zero != std::string::npos) s.resize(zero);
    return s;
}

// The key again, with the letters whose bits in `mask` are set in the other case.
std::string flipCase(std::string s, std::uint8_t mask) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char& c = s[i];
        if (!(mask >> (i % 8) & 1)) continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    tqx::settings::SettingsStore& store = *f.store;
    require(store.deleteSection(""));
    Model model;
    std::vector<std::pair<std::string, std::string>> used;  // keys written so far, as spelled

    Reader in{data, size};
    for (int step = 0; step < 64 && in.more(3); ++step) {
        const std::uint8_t op = in.byte();
        std::string section = cutAtZero(in.bytes(in.byte() % 48));
        std::string name = cutAtZero(in.bytes(in.byte() % 48));
        // Ops 5 to 7 go back to a key written before, spelled in another case.
        if (op % 8 >= 5 && !used.empty() && in.more(2)) {
            const auto& [s, n] = used[in.byte() % used.size()];
            const std::uint8_t mask = in.byte();
            section = flipCase(s, mask);
            name = flipCase(n, static_cast<std::uint8_t>(mask ^ 0x5A));
        }
        switch (op % 8) {
            case 0:
            case 5: {
                std::int32_t value = 0;
                const std::string raw = in.bytes(4);
                std::memcpy(&value, raw.data(), raw.size());
                require(store.writeInt(section, name, value));
                model.write(section, name, value);
                used.emplace_back(section, name);
                break;
            }
            case 1:
            case 6: {
                const std::string text = in.more(1) ? in.bytes(in.byte()) : std::string();
                require(store.writeString(section, name, text));
                model.write(section, name, text);
                used.emplace_back(section, name);
                break;
            }
            case 2:
            case 7:
                require(store.deleteSection(section));
                model.removeSection(section);
                break;
            default:
                break;  // a read of the key, below
        }
        check(store, model, section, name);
    }

    for (const auto& [section, name] : used) check(store, model, section, name);
    require(f.rows() == static_cast<std::int64_t>(model.values.size()));
    return 0;
}
