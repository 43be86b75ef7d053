// A subcommand's command line: its options, taken out as the command asks
// for them, and numbers as users type them.
//
// Thread safety: an ArgList belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqx::tool {

// The arguments of one subcommand. Options are taken out as the command asks
// for them; finish() then rejects whatever is left over.
class ArgList {
public:
    // argv[0] is the subcommand's name.
    ArgList(int argc, char** argv);

    const std::string& command() const noexcept { return command_; }

    // True when --name was given (and takes it out).
    bool flag(std::string_view name);
    // The value of "--name VALUE" or "--name=VALUE". Throws a UsageError
    // when the option is given more than once (flag() too).
    std::optional<std::string> value(std::string_view name);
    // The remaining arguments that are not options, in order. Throws a
    // UsageError for an option nobody asked for.
    std::vector<std::string> finish();

private:
    std::string command_;
    std::vector<std::string> args_;
};

// Numbers as users type them: decimal, 0x hex or 0b binary, within [min, max].
std::int64_t parseInteger(std::string_view text, std::int64_t min, std::int64_t max,
                          std::string_view what);
double parseNumber(std::string_view text, double min, double max, std::string_view what);

// A number as a person writes it: up to `significant` digits, in fixed point
// unless very small or large, no trailing zeros, and "0" for minus zero
// ("0.00008", "1000000", "2.5").
std::string formatNumber(double value, int significant = 10);

}  // namespace tqx::tool
