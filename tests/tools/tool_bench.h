// What the tool's tests share: virtual cards with a working directory of the
// test's own, runs of the tool there, and readers of what it wrote.
//
// Thread safety: one thread makes and uses a Bench.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "tests/tools/program_run.h"

namespace tqx::test::tool {

using tqx::test::ProgramRun;
using tqx::test::SimProcess;

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kVoltsPerCode = 10.0 / 2048;

// The virtual card's test signal on channel 8..15 at time t.
inline int sineCode(int channel, double t) {
    const double f = (channel - 7) * 100.0;
    return 2048 + static_cast<int>(std::lround(2047 * std::sin(2 * kPi * f * t)));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::vector<std::string>> readCsvText(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream text(csv);
    for (std::string line; std::getline(text, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

inline std::vector<std::vector<std::string>> readCsv(const std::string& path) { return readCsvText(readFile(path)); }

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A message wrapped to fit 80 columns, as one line.
inline std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Virtual cards, and a working directory of the test's own from which the
// tool is run (it writes its files and the library's error log there).
class Bench {
public:
    explicit Bench(std::vector<std::string> cards) : sim_(std::move(cards), TQX_TOOL_PATH) {
        work_ = sim_.root() + "/work";
        std::filesystem::create_directory(work_);
    }
    bool ready() const { return sim_.ready(); }
    const std::string& error() const { return sim_.error(); }
    const std::string& work() const { return work_; }
    std::string file(const std::string& name) const { return work_ + "/" + name; }
    // Whether the tool is writing `name` (under its temporary name, until
    // the run ends) and has written at least `bytes` of it.
    bool writing(const std::string& name, std::uintmax_t bytes) const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(work_, error)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind("." + name + ".", 0) != 0) continue;
            const auto size = std::filesystem::file_size(entry.path(), error);
            if (!error && size >= bytes) return true;
        }
        return false;
    }
    std::string configDir() const { return sim_.configDir(); }
    std::string root() const { return sim_.root(); }

    std::vector<std::string> environment() const {
        auto env = sim_.environment();
        const char* path = std::getenv("PATH");
        env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
        env.push_back("TMPDIR=" + sim_.root());
        return env;
    }

    // Runs `tqx5903 ARGS...` to its end; `extra` entries ("NAME=VALUE")
    // replace those of the environment.
    tqx::test::Outcome tool(std::vector<std::string> args, const std::vector<std::string>& extra = {}) const {
        args.insert(args.begin(), TQX_TOOL_PATH);
        auto env = environment();
        for (const auto& entry : extra) {
            const auto name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(entry);
        }
        ProgramRun run(std::move(args), env, work_);
        run.finish();
        return run.outcome();
    }

private:
    SimProcess sim_;
    std::string work_;
};

#define ASSERT_BENCH(bench) ASSERT_TRUE((bench).ready()) << (bench).error()

}  // namespace tqx::test::tool
