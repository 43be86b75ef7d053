// The arguments of `tqx5903 sim`, the same for the servers of every platform.
#include "sim/sim_options.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "sim/replay.h"

namespace tqx::sim {

namespace {

constexpr int kMaxCards = 32;  // the library's searches try 32 positions

constexpr const char* kUsage =
    "usage: tqx5903 sim [--unpaced] --card P[,firmware=N][,refuse-config]\n"
    "                   [,fail-status][,fail-interface][,unplug-after=MS]\n"
    "                   [,replay=FILE[,replay-once][,replay-at=CH]] ...\n"
    "       tqx5903 sim --usb [OPTIONS] --card P[,...]... -- PROGRAM [ARGS...]\n"
    "                   (Linux; tqx5903 sim --usb --help tells more)\n";

constexpr const char* kHelp =
    "Serves virtual TQX5903 cards until SIGINT or SIGTERM; prints \"ready\" when\n"
    "they accept.\n"
    "  --card P          a card with physical ID P (0-255); cards take logical IDs\n"
    "                    in the given order\n"
    "    ,firmware=N     firmware version reported in the status block (24 bits;\n"
    "                    default 0x010000)\n"
    "    ,refuse-config  the card refuses the open-time configuration\n"
    "    ,fail-status    every status read fails\n"
    "    ,fail-interface the interface selection fails\n"
    "    ,unplug-after=MS  the card disappears MS milliseconds after the server\n"
    "                    starts\n"
    "    ,replay=FILE    the inputs play a recording of tqx5903 acquire (.h5, or\n"
    "                    .csv) on its channels, at its rate, from the start of each\n"
    "                    acquisition, looping; the other inputs keep their own\n"
    "                    signals (FILE cannot hold a comma)\n"
    "    ,replay-once    play it once, then hold each input at its last code\n"
    "    ,replay-at=CH   the recording's first channel plays on input CH, the\n"
    "                    others after it\n"
    "  --unpaced         samples as fast as they are read, instead of at the\n"
    "                    programmed rate\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n";

int usageError(const std::string& what) {
    std::fprintf(stderr, "tqx5903 sim: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

// A whole unsigned number, decimal or 0x hexadecimal, at most `max`.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// One --card argument: "P" then ",option" items. An empty string on
// success, else what is wrong.
std::string parseCard(std::string_view cardText, CardOptions& card) {
    const std::size_t comma = cardText.find(',');
    const std::string_view id = cardText.substr(0, comma);
    const auto physical = parseNumber(id, 255);
    if (!physical) return "bad physical ID '" + std::string(id) + "' (0 to 255)";
    card.physicalId = static_cast<std::uint8_t>(*physical);
    std::string_view rest = comma == std::string_view::npos ? std::string_view{} : cardText.substr(comma + 1);
    std::string replayPath;
    bool replayOnce = false;
    int replayAt = -1;
    while (comma != std::string_view::npos) {
        const std::size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        const std::size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        const bool hasValue = equals != std::string_view::npos;
        if (key == "firmware" && hasValue) {
            const auto v = parseNumber(value, 0xFFFFFF);
            if (!v) return "bad firmware version '" + std::string(value) + "' (24 bits)";
            card.firmware = static_cast<std::uint32_t>(*v);
        } else if (key == "unplug-after" && hasValue) {
            const auto v = parseNumber(value, 365ull * 24 * 3600 * 1000);
            if (!v) return "bad unplug-after '" + std::string(value) + "' (milliseconds)";
            card.unplugAfterMs = static_cast<std::int64_t>(*v);
        } else if (key == "replay" && hasValue && !value.empty()) {
            replayPath = std::string(value);
        } else if (key == "replay-once" && !hasValue) {
            replayOnce = true;
        } else if (key == "replay-at" && hasValue) {
            const auto v = parseNumber(value, 15);
            if (!v) return "bad replay-at '" + std::string(value) + "' (an input, 0 to 15)";
            replayAt = static_cast<int>(*v);
        } else if (key == "refuse-config" && !hasValue) {
            card.refuseConfiguration = true;
        } else if (key == "fail-status" && !hasValue) {
            card.failStatus = true;
        } else if (key == "fail-interface" && !hasValue) {
            card.failInterface = true;
        } else {
            return "unknown card option '" + std::string(item) + "'";
        }
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    if (replayPath.empty() && (replayOnce || replayAt >= 0)) return "replay-once and replay-at need replay=FILE";
    if (!replayPath.empty()) {
        std::string reason;
        card.replay = Replay::load(replayPath, replayAt, replayOnce, reason);
        if (!card.replay) return "cannot replay " + replayPath + ": " + reason;
    }
    return {};
}

int parseSimArguments(int argc, char** argv, ServerOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--unpaced") {
            options.paced = false;
            continue;
        }
        std::string_view cardText;
        if (arg == "--card") {
            if (i + 1 >= argc) return usageError("--card needs a value");
            cardText = argv[++i];
        } else if (arg.substr(0, 7) == "--card=") {
            cardText = arg.substr(7);
        } else {
            return usageError("unknown argument '" + std::string(arg) + "'");
        }
        CardOptions card;
        if (const std::string problem = parseCard(cardText, card); !problem.empty()) return usageError(problem);
        options.cards.push_back(card);
    }
    if (options.cards.empty()) return usageError("no card given");
    if (options.cards.size() > static_cast<std::size_t>(kMaxCards))
        return usageError("at most " + std::to_string(kMaxCards) + " cards");

    return -1;
}

}  // namespace tqx::sim
