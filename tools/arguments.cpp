/*
 * Takes a command line apart and converts between text and numbers. ArgList keeps a list of the
 * arguments still unclaimed: flag() and value() remove what they recognise, and finish() rejects
 * any option left over and hands out the rest. So every option has to be asked for before finish()
 * is called. The two parsers check syntax and range together and report both through UsageError,
 * naming the argument by `what`. formatNumber writes the limits in those messages and the figures
 * in the acquire report.
 */
#include "tools/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/errors.h"

namespace tqx::tool {
namespace {

std::string formatRange(std::int64_t min, std::int64_t max) {
    return std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

ArgList::ArgList(int argc, char** argv) {
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) command_ = argv[0];
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool ArgList::flag(std::string_view name) {
    const std::string option = "--" + std::string(name);
    // std::remove only moves the kept arguments forward, so the matches are counted from the new
    // end before the tail is erased. The match is exact: "--name=x" stays in the list.
    const auto end = std::remove(args_.begin(), args_.end(), option);
    const auto times = args_.end() - end;
    args_.erase(end, args_.end());
    if (times > 1) throw UsageError(option + " is given more than once");
    return times > 0;
}

std::optional<std::string> ArgList::value(std::string_view name) {
    const std::string option = "--" + std::string(name);
    std::optional<std::string> result;
    // The index advances only when nothing was erased, since an erase moves the next argument into
    // this place. The scan goes on after a match in order to find a repeated option.
    for (std::size_t i = 0; i < args_.size();) {
        if (args_[i] == option) {
            if (i + 1 >= args_.size()) throw UsageError(option + " needs a value");
            if (result) throw UsageError(option + " is given more than once");
            // The next argument is taken whatever it looks like, so "--name -5" yields "-5".
            result = args_[i + 1];
            args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i),
                        args_.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else if (args_[i].rfind(option + "=", 0) == 0) {
            if (result) throw UsageError(option + " is given more than once");
            // "--name=" yields an empty string, which differs from the nullopt of an absent
            // option.
            result = args_[i].substr(option.size() + 1);
            args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return result;
}

std::vector<std::string> ArgList::finish() {
    // A lone "-" passes as an ordinary argument, while "--" and "-.5" count as options and are
    // refused.
    for (const auto& arg : args_) {
        // "-5" is a negative number, "-x" and "--x" are options.
        const bool option = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
        if (option) throw UsageError("unknown option " + arg);
    }
    // The list is moved out, so this has to be the last call on the object.
    return std::move(args_);
}

std::int64_t parseInteger(std::string_view text, std::int64_t min, std::int64_t max,
                          std::string_view what) {
    auto bad = [&]() {
        return UsageError(std::string(what) + " must be a number from " + formatRange(min, max) +
                          ", not '" + std::string(text) + "'");
    };
    std::string_view digits = text;
    bool negative = false;
    // The sign is removed before the base prefix is looked for, so "-0x10" is read as -16.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // A prefix counts only with something after it; "0x" alone stays decimal and fails at the "x".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
    }
    // Being unsigned, it makes from_chars refuse a second minus sign, as in "--5".
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // from_chars stops at the first character that does not fit, so the end is compared as well:
    // "12a" and "0b12" are refused.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) throw bad();
    // Keeps the cast and the negation below from overflowing.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw bad();
    const auto value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < min || value > max) throw bad();
    return value;
}

double parseNumber(std::string_view text, double min, double max, std::string_view what) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "nan", and every comparison with NaN is false; the negated tests
    // therefore refuse it where value < min would not. Unlike parseInteger, this takes no leading
    // plus sign.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(value >= min) ||
        !(value <= max)) {
        throw UsageError(std::string(what) + " must be a number from " + formatNumber(min) + " to " +
                         formatNumber(max) + ", not '" + std::string(text) + "'");
    }
    return value;
}

std::string formatNumber(double value, int significant) {
    if (!std::isfinite(value)) return value != value ? "nan" : value > 0 ? "inf" : "-inf";
    char text[64];
    const double magnitude = std::fabs(value);
    // Zero is kept out of this branch and handled below, where the log10 calls are skipped for it.
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e15)) {
        std::snprintf(text, sizeof text, "%.*g", significant, value);
        return text;
    }
    // Fixed point with the digits that are significant, then no trailing
    // zeros; a value that rounds to zero is "0", never "-0".
    const int integerDigits = magnitude >= 1 ? static_cast<int>(std::floor(std::log10(magnitude))) + 1 : 0;
    const int leadingZeros = magnitude > 0 && magnitude < 1 ? -static_cast<int>(std::floor(std::log10(magnitude))) - 1 : 0;
    // 0.0025 with 3 significant digits has 2 leading zeros, so 5 decimals give "0.00250", trimmed
    // to "0.0025". When the integer part alone has more digits than asked for, the clamp to 0
    // keeps them all.
    const int decimals = std::clamp(significant - integerDigits + leadingZeros, 0, 20);
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    // Zeros are trimmed only behind a decimal point, otherwise "100" would become "1".
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    if (out == "-0") out = "0";
    return out;
}

}  // namespace tqx::tool
