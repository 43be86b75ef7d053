// The shared library as a caller's program sees it: loaded with dlopen,
// reached through its exported names only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

extern "C" int tqx_header_compiles_as_c(void);

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names listed as global in the export table.
std::set<std::string> exportTable() {
    std::set<std::string> names;
    std::istringstream in(readFile(TQX_EXPORT_MAP));
    std::string line;
    bool global = false;
    while (std::getline(in, line)) {
        if (line.find("global:") != std::string::npos) global = true;
        else if (line.find("local:") != std::string::npos) global = false;
        else if (global) {
            std::smatch m;
            if (std::regex_search(line, m, std::regex(R"(([A-Za-z_][A-Za-z_0-9]*)\s*;)"))) names.insert(m[1]);
        }
    }
    return names;
}

// Runs in a fresh temporary directory, with no cards anywhere, and puts the
// working directory back afterwards.
class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        oldCwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("tqx-api-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        fs::current_path(dir_);
    }
    void TearDown() override {
        if (lib_ != nullptr) dlclose(lib_);
        fs::current_path(oldCwd_);
        fs::remove_all(dir_);
    }
    void load() {
        lib_ = dlopen(TQX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
    }
    void unload() {
        ASSERT_EQ(dlclose(lib_), 0);
        lib_ = nullptr;
        // The library really went away (nothing pinned it in memory).
        EXPECT_EQ(dlopen(TQX_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(dlsym(lib_, name));
    }
    // Logs one entry: opening a card where there is none.
    void failAnOpen() {
        auto create = fn<void*(int32_t)>("TQX5903_CreateDevice");
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(create(0), reinterpret_cast<void*>(-1));
    }
    std::string lookup(const char* name) {
        char out[256];
        fn<uint32_t(const char*, char*)>("TQX5903_GetLastErrorEx")(name, out);
        return out;
    }
    fs::path logFile() const { return dir_ / "TQX5903Err.log"; }

    void* lib_ = nullptr;
    fs::path dir_, oldCwd_;
};

TEST(Exports, TheLibraryExportsExactlyTheDocumentedFunctions) {
    const std::set<std::string> table = exportTable();
    EXPECT_GE(table.size(), 45u);

    std::set<std::string> dynamic;
    FILE* nm = popen((std::string("nm -D --defined-only ") + TQX_LIBRARY_FILE).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) name = type;  // no address column
        dynamic.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(dynamic, table);

    // Every exported name is declared and documented in the public header.
    const std::string header = readFile(TQX_PUBLIC_HEADER);
    for (const auto& name : table) EXPECT_NE(header.find(" " + name + "("), std::string::npos) << name;
    EXPECT_EQ(tqx_header_compiles_as_c(), 60);
}

TEST_F(LoadedLibrary, UnloadWritesTheLogFileLineByLine) {
    load();
    failAnOpen();
    failAnOpen();
    EXPECT_EQ(lookup("TQX5903_CreateDevice"),
              "Sorry, there are no device drivers found in your system[TQX5903_CreateDevice]");
    unload();

    const std::string text = readFile(logFile());
    const std::regex line(
        R"(\d{4}/\d\d/[ 1-3]\d [0-2]\d:[0-5]\d:[0-6]\d:\d{3}   \[TQX5903_CreateDevice\] )"
        R"(Sorry, there are no device drivers found in your system  1\(Dec\)\r\n)");
    const std::size_t lineLength = text.size() / 2;
    ASSERT_EQ(text.size(), 2 * lineLength);
    EXPECT_TRUE(std::regex_match(text.substr(0, lineLength), line)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(lineLength), line)) << text;
}

TEST_F(LoadedLibrary, LoadingAgainStartsWithAnEmptyLogAndReplacesTheFile) {
    load();
    failAnOpen();
    unload();
    EXPECT_GT(fs::file_size(logFile()), 0u);

    load();
    EXPECT_EQ(lookup("TQX5903_CreateDevice"), "No error message[TQX5903_CreateDevice]");
    unload();
    EXPECT_EQ(fs::file_size(logFile()), 0u);
}

TEST_F(LoadedLibrary, AReadOnlyLogFileIsMadeWritableAndRewritten) {
    { std::ofstream(logFile()) << "old contents"; }
    fs::permissions(logFile(), fs::perms::owner_read | fs::perms::group_read);
    load();
    failAnOpen();
    unload();
    const std::string text = readFile(logFile());
    EXPECT_NE(text.find("[TQX5903_CreateDevice] Sorry"), std::string::npos);
    EXPECT_EQ(text.find("old contents"), std::string::npos);
    const auto perms = fs::status(logFile()).permissions();
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
    EXPECT_NE(perms & fs::perms::group_read, fs::perms::none) << "other attributes stay";
}

TEST_F(LoadedLibrary, AnUnwritableDirectoryDoesNotStopTheUnload) {
    fs::create_directories(dir_ / "locked");
    fs::current_path(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    load();
    failAnOpen();
    unload();
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    if (geteuid() != 0) {
        EXPECT_FALSE(fs::exists(dir_ / "locked" / "TQX5903Err.log"));
    }
}

// A plain file of another user under the log's name is theirs, whatever its
// mode: the unload neither rewrites it nor changes its mode.
TEST_F(LoadedLibrary, AnotherUsersLogFileIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    for (const fs::perms mode : {fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                     fs::perms::others_exec),
                                 fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        { std::ofstream(logFile(), std::ios::trunc) << "another user's data"; }
        ASSERT_EQ(chown(logFile().c_str(), 4242, 4242), 0);
        fs::permissions(logFile(), mode);
        load();
        failAnOpen();
        unload();
        EXPECT_EQ(readFile(logFile()), "another user's data");
        EXPECT_EQ(fs::status(logFile()).permissions(), mode);
        struct stat st {};
        ASSERT_EQ(stat(logFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        fs::remove(logFile());
    }
}

// Something planted under the log's name in a shared working directory: the
// unload goes on without hanging and leaves it, and what it points to, as
// they were.
enum class Planted { LinkToAFile, DanglingLink, HardLink, Fifo, Socket, Device, Directory };

std::string plantedName(const ::testing::TestParamInfo<Planted>& info) {
    static const char* const kNames[] = {"LinkToAFile", "DanglingLink", "HardLink", "Fifo",
                                         "Socket",      "Device",       "Directory"};
    return kNames[static_cast<int>(info.param)];
}

class PlantedLogName : public LoadedLibrary, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedLogName, IsLeftAlone) {
    const fs::path victim = dir_ / "victim";
    { std::ofstream(victim) << "the victim's own data"; }
    fs::permissions(victim, fs::perms::owner_read);
    const fs::path name = logFile();
    switch (GetParam()) {
        case Planted::LinkToAFile: fs::create_symlink(victim, name); break;
        case Planted::DanglingLink: fs::create_symlink(dir_ / "nowhere", name); break;
        case Planted::HardLink: fs::create_hard_link(victim, name); break;
        case Planted::Fifo: ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); break;
        case Planted::Socket: {
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << name;
            close(s);
            break;
        }
        case Planted::Device:
            if (mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
            break;
        case Planted::Directory: fs::create_directory(name); break;
    }
    const auto before = fs::symlink_status(name);
    load();
    failAnOpen();
    unload();  // would hang on the FIFO if it were opened for writing and waited
    EXPECT_EQ(fs::symlink_status(name).type(), before.type());
    EXPECT_EQ(fs::symlink_status(name).permissions(), before.permissions());
    EXPECT_EQ(readFile(victim), "the victim's own data");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read) << "the victim's mode is kept";
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "no file made where a link points";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLogName,
                         ::testing::Values(Planted::LinkToAFile, Planted::DanglingLink, Planted::HardLink,
                                           Planted::Fifo, Planted::Socket, Planted::Device, Planted::Directory),
                         plantedName);

}  // namespace
