// The fixture of the card acceptance tests: a user's program that loads the
// real shared library by its file (and unloads it, so that its error log
// file is written), cards served by `tqx5903 sim` as a separate process, and
// only the exported functions called. The same tests run on Linux (cards on
// sockets and on an emulated USB bus) and on Windows (TQX5903.dll, cards on
// named pipes); where the platforms differ, the fixture says so.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "tests/e2e/card_transport.h"
#include "tests/e2e/loaded_library.h"
#include "tests/e2e/served_cards.h"
#include "tests/e2e/sim_process.h"
#include "tests/fakes/log_text.h"

namespace tqx::test::acceptance {

using Clock = std::chrono::steady_clock;

inline constexpr char kInvalid[] = "Device handle is invalid ...";
inline constexpr char kNoDriver[] = "Sorry, there are no device drivers found in your system";
inline constexpr char kGbkHandleInvalid[] = "\xC9\xE8\xB1\xB8\xBE\xE4\xB1\xFA" "hDevice" "\xCE\xDE\xD0\xA7";

inline long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line of TQX5903Err.log, taken apart.
using Entry = tqx::testing::LogLine;

inline Entry entry(const char* name, const char* message, const char* code = "1(Dec)") {
    return {"", name, message, code};
}

// The library as a program loads it. Each test loads it afresh (an empty
// log) in a working directory of its own, and unload() writes the log there.
class Library {
public:
    explicit Library(std::string dir) : dir_(std::move(dir)) {
        std::error_code ignored;
        std::filesystem::create_directories(dir_, ignored);
        std::filesystem::current_path(dir_, ignored);
        library_ = std::make_unique<LoadedLibrary>(TQX_LIBRARY_FILE);
        current() = this;
    }
    ~Library() {
        unload();
        if (current() == this) current() = nullptr;
    }
    // The library of the running test, whose exports the tests call.
    static Library*& current() {
        static Library* library = nullptr;
        return library;
    }
    bool loaded() const { return library_ && library_->loaded(); }
    std::string error() const { return library_ ? library_->error() : ""; }
    void* symbol(const char* name) const { return library_->symbol(name); }

    // Unloads the library and returns the entries of the log file it wrote.
    std::vector<Entry> unload() {
        if (!loaded()) return {};
        library_->unload();
        library_.reset();
        return tqx::testing::parseLogText(readFile(dir_ + "/TQX5903Err.log"));
    }

private:
    std::string dir_;
    std::unique_ptr<LoadedLibrary> library_;
};

// The export `name` of the running test's library.
inline void* exportOfCurrentLibrary(const char* name) {
    Library* library = Library::current();
    return library != nullptr && library->loaded() ? library->symbol(name) : nullptr;
}

}  // namespace tqx::test::acceptance

// From here on, a call such as TQX5903_CreateDevice(0) goes through the
// symbol table of the running test's library, typed by the public header's
// declaration (its calling convention included).
#define TQX_EXPORTED(name) \
    (reinterpret_cast<decltype(&::name)>(::tqx::test::acceptance::exportOfCurrentLibrary(#name)))
#include "tqx_exported_calls.h"

namespace tqx::test::acceptance {

class CardAcceptanceBase : public ::testing::Test {
protected:
    virtual Transport transport() const { return kVirtualCards; }
    bool overUsb() const { return usesUsb(transport()); }
    // A command the card refuses: the virtual card answers 87, a USB card
    // stalls the endpoint (31).
    std::uint32_t refusedCommand() const { return overUsb() ? 31u : 87u; }
    // What a message box of the library with the text `line` leaves on
    // standard error.
    std::string shown(const std::string& line) const { return messageBoxOnStderr(line); }

    // Serves the cards and loads the library to use them. False when the
    // body must not go on in this process (see ServedCardsTest::serve).
    bool serve(std::vector<std::string> args) {
        lib_.reset();
        if (overUsb() && !insideUsbBus()) {
            runElsewhere(args);
            return false;
        }
        sim_ = overUsb() ? std::make_unique<SimProcess>(SimProcess::DirectoriesOnly{})
                         : std::make_unique<SimProcess>(std::move(args));
        EXPECT_TRUE(sim_->ready()) << sim_->error();
        if (!sim_->ready()) return false;
        sim_->useInThisProcess();
        lib_ = std::make_unique<Library>(sim_->root() + "/app");
        EXPECT_TRUE(lib_->loaded()) << lib_->error();
        return lib_->loaded();
    }
    // Another set of cards for the same loaded library: only the place
    // where the library finds its cards changes.
    void switchCards(std::vector<std::string> args) {
        other_ = std::make_unique<SimProcess>(std::move(args));
        ASSERT_TRUE(other_->ready()) << other_->error();
        other_->useCardsInThisProcess();
    }
    TQX5903_HANDLE open(int id) {
        TQX5903_HANDLE h = TQX5903_CreateDevice(id);
        if (isHandle(h)) handles_.push_back(h);
        return h;
    }
    void forget(TQX5903_HANDLE h) { std::erase(handles_, h); }
    std::uint32_t lastError(const char* function, std::string* message = nullptr) {
        char buffer[256] = {};
        const std::uint32_t code = TQX5903_GetLastErrorEx(function, buffer);
        if (message != nullptr) *message = buffer;
        return code;
    }
    std::string messageOf(const char* function) {
        std::string m;
        lastError(function, &m);
        return m;
    }
    // Leaves 87 as the calling thread's last-error value (a write to a pipe
    // the card does not have).
    void setLastErrorTo87(TQX5903_HANDLE h) {
        std::uint8_t packet[512] = {};
        std::uint32_t n = 0;
        ASSERT_EQ(BulkWrite(h, 9, packet, 512, &n), 0);
        ASSERT_EQ(lastError("BulkWrite"), 87u);
    }
    // Releases every open handle and unloads the library; the log entries.
    std::vector<Entry> finish() {
        for (auto h : handles_) EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
        handles_.clear();
        return lib_->unload();
    }
    void TearDown() override {
        if (lib_ && lib_->loaded()) finish();
        lib_.reset();
        for (auto* s : {&other_, &sim_})
            if (*s && (*s)->running()) {
                EXPECT_EQ((*s)->stop(), 0) << (*s)->stderrText();
            }
    }

    // What the library writes on standard error (its message boxes) while
    // `body` runs.
    template <class F>
    std::string stderrOf(F body) {
        const std::string path = sim_->root() + "/stderr.txt";
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
        body();
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        return readFile(path);
    }

    std::unique_ptr<SimProcess> sim_, other_;
    std::unique_ptr<Library> lib_;
    std::vector<TQX5903_HANDLE> handles_;
};

// Over each transport of the platform, from one source.
class CardAcceptance : public CardAcceptanceBase, public ::testing::WithParamInterface<Transport> {
protected:
    Transport transport() const override { return GetParam(); }
};

// What only virtual cards have: a card server, and several servers for one
// loaded library.
using VirtualCardAcceptance = CardAcceptanceBase;

}  // namespace tqx::test::acceptance
