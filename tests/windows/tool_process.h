// tqx5903.exe as a process of its own, for the Windows tests: its standard
// output and error in one pipe the test reads, its standard input a pipe the
// test closes (which is how `tqx5903 sim` is told to stop).
#pragma once

#include <string>

#include "platform/windows/win32.h"
#include "tests/e2e/windows/piped_process.h"
#include "tests/windows/loaded_dll.h"

namespace tqx::testing {

// tqx5903.exe with `arguments`, its standard output and error in one pipe.
// Either runs to its end (finish()) or, for `sim`, until "ready" and then
// until the object goes (its standard input closes).
class ToolProcess {
public:
    explicit ToolProcess(const std::string& arguments) {
        started_ = tqx::test::startPiped("\"" + tqx::test::winePath(TQX_TOOL_FILE) + "\" " + arguments, {}, piped_);
    }
    ~ToolProcess() {
        CloseHandle(piped_.input);
        if (started_) {
            if (WaitForSingleObject(piped_.process.hProcess, 10000) != WAIT_OBJECT_0)
                TerminateProcess(piped_.process.hProcess, 9);
            CloseHandle(piped_.process.hProcess);
            CloseHandle(piped_.process.hThread);
        }
        CloseHandle(piped_.output);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Reads until "ready"; false when the output ends first.
    bool ready() {
        while (output_.find("ready") == std::string::npos)
            if (!readSome()) return false;
        return true;
    }
    // Reads to the end and waits; the exit code, or -1.
    int finish() {
        if (!started_) return -1;
        while (readSome()) {
        }
        DWORD code = 0;
        if (WaitForSingleObject(piped_.process.hProcess, 60000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(piped_.process.hProcess, &code))
            return -1;
        return static_cast<int>(code);
    }
    const std::string& output() const { return output_; }

private:
    bool readSome() {
        char chunk[512];
        DWORD n = 0;
        if (!started_ || !ReadFile(piped_.output, chunk, sizeof chunk, &n, nullptr) || n == 0) return false;
        output_.append(chunk, n);
        return true;
    }

    tqx::test::PipedProcess piped_;
    bool started_ = false;
    std::string output_;
};

}  // namespace tqx::testing
