// TQX5903.dll as a Windows program uses it: loaded with LoadLibrary, every
// function reached with GetProcAddress under its plain name (and called in
// the library's calling convention, __stdcall on 32-bit). Under Wine no
// card's kernel driver is installed, so these are the paths of a system
// without cards.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "platform/windows/win32.h"
#include "tests/e2e/windows/piped_process.h"
#include "tests/windows/dll_exports.h"
#include "tests/windows/loaded_dll.h"

namespace {

namespace fs = std::filesystem;
using tqx::testing::readFile;
using tqx::test::winePath;

std::vector<std::string> listedExports() {
    std::vector<std::string> names;
    std::istringstream in(readFile(winePath(TQX_EXPORT_LIST)));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.push_back(line);
    return names;
}

const char* const kSettingsKey = "Software\\Quorvane\\TQX5903";

class Dll : public tqx::testing::LoadedDll {
protected:
    std::string lookup(const char* name) {
        char out[128] = {};
        TQX5903_GetLastErrorEx(name, out);
        return out;
    }
};

TEST_F(Dll, EveryListedFunctionIsFoundByItsPlainName) {
    load();
    const auto names = listedExports();
    ASSERT_EQ(names.size(), 49u);
    for (const auto& name : names) EXPECT_NE(GetProcAddress(lib_, name.c_str()), nullptr) << name;
}

// The unload log line of one entry, without its time: "   [name] message  code(Dec)\r\n".
std::vector<std::string> logBodies(const std::string& log) {
    std::vector<std::string> bodies;
    const std::regex line(R"(\d{4}/\d\d/[ \d]\d [0-3]\d:[0-5]\d:[0-5]\d:\d{3}(   \[[^\]]*\] [^\r]*)\r\n)");
    for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i) bodies.push_back((*i)[1]);
    return bodies;
}

TEST_F(Dll, WithoutCardsTheOpensFailAndThePhysicalSearchLeavesThirtyThreeEntries) {
    load();
    auto createDevice = TQX5903_CreateDevice;
    auto createDeviceEx = TQX5903_CreateDeviceEx;
    EXPECT_EQ(lookup("TQX5903_CreateDevice"), "No error message[TQX5903_CreateDevice]");
    EXPECT_EQ(createDevice(0), TQX5903_INVALID_HANDLE);
    char out[128];
    EXPECT_EQ(TQX5903_GetLastErrorEx("TQX5903_CreateDevice", out), 1u);
    EXPECT_STREQ(out, "Sorry, there are no device drivers found in your system[TQX5903_CreateDevice]");
    EXPECT_EQ(createDeviceEx(3), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(lookup("TQX5903_CreateDeviceEx"), "the device that the physical ID is 3 don't exist[TQX5903_CreateDeviceEx]");
    unload();

    const std::string log = logFile();
    const auto bodies = logBodies(log);
    const std::string noDriver = "   [TQX5903_CreateDevice] Sorry, there are no device drivers found in your system  1(Dec)";
    // One failed open, then 32 from the search and its own entry. (The
    // device-list box, whose 32 opens would log too, is not shown here.)
    ASSERT_EQ(bodies.size(), 1u + 33u) << log;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (i == 33) EXPECT_EQ(bodies[i], "   [TQX5903_CreateDeviceEx] the device that the physical ID is 3 don't exist  1(Dec)");
        else EXPECT_EQ(bodies[i], noDriver) << i;
    }
    // Nothing but those lines: the file is exactly the lines, CR LF each.
    std::size_t lineBytes = 0;
    for (const auto& b : bodies) lineBytes += 23 + b.size() + 2;
    EXPECT_EQ(log.size(), lineBytes);
}

TEST_F(Dll, TheUnloadReplacesAReadOnlyHiddenLogAndAReloadStartsEmpty) {
    {
        std::ofstream old(dir_ / "TQX5903Err.log", std::ios::binary);
        old << "an older log\r\n";
    }
    const std::string path = (dir_ / "TQX5903Err.log").string();
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    load();
    TQX5903_ReleaseDevice(nullptr);  // logs nothing
    unload();
    EXPECT_EQ(logFile(), "");
    const DWORD attributes = GetFileAttributesA(path.c_str());
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);

    load();
    EXPECT_EQ(TQX5903_CreateDevice(5), TQX5903_INVALID_HANDLE);
    unload();
    EXPECT_EQ(logBodies(logFile()).size(), 1u);
}

// What reg.exe, a process of its own started without a shell, prints for one value.
std::string regQuery(const std::string& key, const std::string& value) {
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, MAX_PATH);
    tqx::test::PipedProcess reg;
    if (!tqx::test::startPiped("\"" + std::string(system) + "\\reg.exe\" query \"HKCU\\" + key + "\" /v " + value, {},
                               reg))
        return {};
    CloseHandle(reg.input);
    std::string output;
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(reg.output, buffer, sizeof buffer, &n, nullptr) && n > 0) output.append(buffer, n);
    WaitForSingleObject(reg.process.hProcess, 30000);
    CloseHandle(reg.process.hProcess);
    CloseHandle(reg.process.hThread);
    CloseHandle(reg.output);
    return output;
}

// Settings go to HKEY_CURRENT_USER\Software\Quorvane\TQX5903, where another
// process (reg.exe here) reads them. With no card the IDs are 0.
TEST_F(Dll, SettingsLiveUnderTheDocumentedKeyAndAnotherProcessReadsThem) {
    load();
    auto saveInt = TQX5903_SaveParaInt;
    auto saveString = TQX5903_SaveParaString;
    auto loadString = TQX5903_LoadParaString;
    auto saveAD = TQX5903_SaveParaAD;
    auto resetAD = TQX5903_ResetParaAD;
    EXPECT_EQ(saveInt(nullptr, "Gain", 7), 1);
    EXPECT_EQ(saveString(nullptr, "Operator", "Li"), 1);
    char text[64] = {};
    EXPECT_EQ(loadString(nullptr, "Operator", text, "none"), 1);
    EXPECT_STREQ(text, "Li");
    ADPara record{};
    record.Frequency = -100000;
    record.LastChannel = 7;
    EXPECT_EQ(saveAD(nullptr, &record), 1);
    unload();

    // reg.exe is another process: it sees the sandbox key itself.
    const std::string root = registry_->realPath(kSettingsKey);
    const std::string others = root + "\\Device-0\\Others";
    const std::string adpara = root + "\\Device-0\\ADPara";
    EXPECT_NE(regQuery(others, "Gain").find("REG_DWORD"), std::string::npos);
    EXPECT_NE(regQuery(others, "Gain").find("0x7"), std::string::npos);
    EXPECT_NE(regQuery(others, "Operator").find("REG_SZ"), std::string::npos);
    EXPECT_NE(regQuery(adpara, "Frequency").find("0xfffe7960"), std::string::npos) << regQuery(adpara, "Frequency");
    EXPECT_NE(regQuery(root, "CompanyName").find("Quorvane Measurement Co.,Ltd."), std::string::npos);
    EXPECT_NE(regQuery(root + "\\Device-0", "DevicePhysID").find("0x0"), std::string::npos);

    load();
    ADPara back{};
    EXPECT_EQ(TQX5903_LoadParaAD(nullptr, &back), 1);
    EXPECT_EQ(back.Frequency, -100000);
    EXPECT_EQ(resetAD(nullptr, &back), 1);
    EXPECT_EQ(back.Frequency, 25000);
    unload();
    EXPECT_EQ(regQuery(adpara, "Frequency").find("REG_DWORD"), std::string::npos);
    EXPECT_NE(regQuery(others, "Gain").find("0x7"), std::string::npos);
}

std::atomic<bool> gBusy{false};
uint32_t TQX5903_CALL busyRoutine(void*) {
    gBusy = true;
    std::atomic<unsigned> n{0};
    for (;;) n.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(Dll, HostServicesThroughTheDll) {
    load();
    // A thread runs only once resumed and is ended while busy in its own routine.
    TQX5903_HANDLE thread = nullptr;
    gBusy = false;
    ASSERT_EQ(TQX5903_CreateVBThread(&thread, &busyRoutine), 1);
    Sleep(30);
    EXPECT_FALSE(gBusy.load());
    ASSERT_EQ(TQX5903_ResumeVBThread(thread), 1);
    for (int i = 0; i < 5000 && !gBusy; ++i) Sleep(1);
    ASSERT_TRUE(gBusy.load());
    EXPECT_EQ(TQX5903_TerminateVBThread(thread), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(thread), 1);

    // Events are Win32 auto-reset events: one wait passes per setting.
    TQX5903_HANDLE event = TQX5903_CreateSystemEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(TQX5903_SetSystemEvent(event), 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    auto releaseEvent = TQX5903_ReleaseSystemEvent;
    EXPECT_EQ(releaseEvent(event), 1);
    EXPECT_EQ(releaseEvent(event), 0);

    auto freeBytes = TQX5903_GetDiskFreeBytes;
    EXPECT_GT(freeBytes("C:\\"), 0);
    EXPECT_EQ(freeBytes("Q:\\no\\such\\place"), -1);
    EXPECT_EQ(TQX5903_DelayTimeUs(TQX5903_INVALID_HANDLE, 1000), 0);
    // No console under the test runner: no key waits.
    EXPECT_EQ(TQX5903_kbhit(), 0);
    unload();
}

// Routines for the threads below: one that returns once let go, one that
// stays blocked in a wait of its own for ever.
HANDLE gLetGo = nullptr;
std::atomic<int> gRuns{0};
uint32_t TQX5903_CALL returnOnceLetGo(void*) {
    ++gRuns;
    WaitForSingleObject(gLetGo, INFINITE);
    return 42;
}
uint32_t TQX5903_CALL blockForEver(void*) {
    ++gRuns;
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    return 1;
}

DWORD WINAPI foreignRoutine(void*) {
    WaitForSingleObject(gLetGo, INFINITE);
    return 5;
}

bool endsWithin(HANDLE thread, DWORD ms) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }

DWORD exitCodeOf(HANDLE thread) {
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) ? code : 0xFFFFFFFFu;
}

class DllThreads : public Dll {
protected:
    void SetUp() override {
        Dll::SetUp();
        load();
        gRuns = 0;
        gLetGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(gLetGo, nullptr);
    }
    void TearDown() override {
        SetEvent(gLetGo);
        if (lib_ != nullptr) unload();
        CloseHandle(gLetGo);
        Dll::TearDown();
    }
    TQX5903_HANDLE create(TQX5903_THREAD_ROUTINE routine) {
        TQX5903_HANDLE h = nullptr;
        EXPECT_EQ(TQX5903_CreateVBThread(&h, routine), 1);
        return h;
    }
    int32_t resume(TQX5903_HANDLE h) { return TQX5903_ResumeVBThread(h); }
    int32_t terminate(TQX5903_HANDLE h) {
        return TQX5903_TerminateVBThread(h);
    }
    int32_t release(TQX5903_HANDLE h) { return TQX5903_ReleaseVBThread(h); }
};

// The handle is the system's own: the system's calls resume the thread, read
// its exit code and close the handle.
TEST_F(DllThreads, TheHandleIsTheSystemsThreadHandle) {
    HANDLE h = create(&returnOnceLetGo);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(GetThreadId(h), 0u) << "a thread handle of the system";
    Sleep(30);
    EXPECT_EQ(gRuns.load(), 0) << "created suspended";
    EXPECT_EQ(exitCodeOf(h), 259u);
    EXPECT_EQ(ResumeThread(h), 1u) << "suspended once, resumed by the system's call";
    for (int i = 0; i < 5000 && gRuns == 0; ++i) Sleep(1);
    ASSERT_EQ(gRuns.load(), 1);
    EXPECT_EQ(exitCodeOf(h), 259u) << "still active while the routine runs";
    EXPECT_EQ(resume(h), 1) << "resuming a running thread changes nothing";
    SetEvent(gLetGo);
    ASSERT_TRUE(endsWithin(h, 5000));
    EXPECT_EQ(exitCodeOf(h), 42u);
    EXPECT_EQ(terminate(h), 1) << "an ended thread keeps its code";
    EXPECT_EQ(exitCodeOf(h), 42u);
    EXPECT_EQ(CloseHandle(h), TRUE);
    EXPECT_EQ(resume(h), 0) << "closed by its owner";

    // The library's own calls work on the system's handle as before, and a
    // released handle is closed.
    HANDLE second = create(&returnOnceLetGo);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(resume(second), 1);
    ASSERT_TRUE(endsWithin(second, 5000));
    EXPECT_EQ(exitCodeOf(second), 42u);
    EXPECT_EQ(release(second), 1);
    EXPECT_EQ(release(second), 0);
    EXPECT_EQ(gRuns.load(), 2);
}

// A thread resumed with the system's call and blocked in its own routine is
// ended from outside by TerminateThread, with exit code 259.
TEST_F(DllThreads, TerminateEndsAThreadBlockedInItsOwnRoutine) {
    HANDLE h = create(&blockForEver);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ResumeThread(h), 1u);
    for (int i = 0; i < 5000 && gRuns == 0; ++i) Sleep(1);
    ASSERT_EQ(gRuns.load(), 1);
    Sleep(20);
    EXPECT_FALSE(endsWithin(h, 0));
    EXPECT_EQ(terminate(h), 1);
    EXPECT_TRUE(endsWithin(h, 5000));
    EXPECT_EQ(exitCodeOf(h), 259u);
    EXPECT_EQ(resume(h), 0) << "an ended thread cannot be resumed";
    EXPECT_EQ(release(h), 1);
}

// A handle the caller closed and the system gave to a new thread of the
// library names the new thread only; the old one's record is never used.
TEST_F(DllThreads, AClosedHandleNumberReusedForANewThreadNamesTheNewOne) {
    for (int round = 0; round < 20; ++round) {
        HANDLE old = create(&returnOnceLetGo);
        ASSERT_NE(old, nullptr);
        ASSERT_EQ(CloseHandle(old), TRUE);
        HANDLE fresh = create(&returnOnceLetGo);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(resume(fresh), 1);
        SetEvent(gLetGo);
        ASSERT_TRUE(endsWithin(fresh, 5000));
        EXPECT_EQ(exitCodeOf(fresh), 42u);
        EXPECT_EQ(release(fresh), 1);
        ResetEvent(gLetGo);
    }
    EXPECT_EQ(gRuns.load(), 20) << "closed never-resumed threads never ran";
}

// The unload gives up the threads never released, but leaves alone a number
// whose handle the caller closed itself and the system gave to another
// object of the caller's.
TEST_F(DllThreads, TheUnloadLeavesHandlesTheCallerClosedAlone) {
    HANDLE h = create(&returnOnceLetGo);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ResumeThread(h), 1u);
    SetEvent(gLetGo);
    ASSERT_TRUE(endsWithin(h, 5000));
    ASSERT_EQ(CloseHandle(h), TRUE);
    std::vector<HANDLE> mine;  // one of them most likely takes the closed number
    for (int i = 0; i < 8; ++i) mine.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    unload();
    for (HANDLE e : mine) {
        EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still open";
        CloseHandle(e);
    }
}

// Handles the library did not give out are refused without being used:
// another thread's handle, an event, the pseudo handle of the calling
// thread, numbers that are no handle at all.
TEST_F(DllThreads, AForeignHandleIsRefused) {
    HANDLE foreign = CreateThread(nullptr, 0, foreignRoutine, nullptr, 0, nullptr);
    ASSERT_NE(foreign, nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const TQX5903_HANDLE bad[] = {foreign, event, GetCurrentThread(), GetCurrentProcess(), nullptr,
                                  TQX5903_INVALID_HANDLE, reinterpret_cast<HANDLE>(0x1234)};
    for (HANDLE h : bad) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        EXPECT_EQ(resume(h), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(terminate(h), 0);
        EXPECT_EQ(release(h), 0);
    }
    EXPECT_FALSE(endsWithin(foreign, 50)) << "the foreign thread still runs";
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event untouched";
    SetEvent(gLetGo);
    EXPECT_TRUE(endsWithin(foreign, 5000));
    EXPECT_EQ(exitCodeOf(foreign), 5u);
    CloseHandle(foreign);
    CloseHandle(event);
}

}  // namespace
