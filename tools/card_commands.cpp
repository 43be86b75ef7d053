// The small subcommands: list the cards, and set or read the analog output,
// the digital outputs and inputs, the counters and the trigger level.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/doctor.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

constexpr int kDigitalLines = 16;
constexpr int kAnalogOutputs = 8;
constexpr std::int64_t kMaxDaCode = 4095;
constexpr int kCounters = 3;
constexpr std::int64_t kMaxMode = 7;  // counter modes and DA setup codes are 3 bits
constexpr std::int64_t kTriggerLevelLimitMv = 10'000;
// The library's searches try this many logical IDs; so does the list.
constexpr int kMaxCards = 32;

// The operands of a command, after its options were taken out.
std::vector<std::string> operandsOf(ArgList& args, std::size_t min, std::size_t max) {
    auto operands = args.finish();
    if (operands.size() < min) throw UsageError("missing arguments");
    if (operands.size() > max) throw UsageError("unexpected argument '" + operands[max] + "'");
    return operands;
}

std::string hex16(unsigned bits) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", bits & 0xFFFFu);
    return text;
}

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kBusy = 170;

void explainNoPermission(int position) {
    const auto nodes = host::cardNodesWithoutAccess();
    std::string where = "its device node";
    if (!nodes.empty()) {
        where = nodes.front();
        for (std::size_t i = 1; i < nodes.size(); ++i) where += " or " + nodes[i];
    }
    std::cerr << "tqx5903 list: card " << position << ": a USB card is present, but this user may not open "
              << where << " (permission denied).\n"
              << doctor::permissionFix();
}

int list(ArgList& args) {
    CardChoice choice;
    choice.simulate = args.flag("simulate");
    operandsOf(args, 0, 0);
    Simulation simulation(choice);  // one virtual card

    struct Row {
        explicit Row(int at) : position(at) {}
        int position;
        std::string physicalId = "-", firmware = "-";
        std::string note;
    };
    std::vector<Row> rows;
    std::optional<std::int32_t> driverCount;
    bool failed = false;
    auto note = [&](Row& row, const LibraryFailure& failure) {
        std::cerr << "tqx5903 list: card " << row.position << ": " << failure.describe() << "\n";
        failed = true;
    };
    for (int position = 0; position < kMaxCards; ++position) {
        const TQX5903_HANDLE card = TQX5903_CreateDevice(position);
        if (card == TQX5903_INVALID_HANDLE) {
            // A USB card that this user may not open, or that another
            // program holds, keeps its position.
            const std::uint32_t error = LibraryFailure::capture("TQX5903_CreateDevice").lastError;
            Row row(position);
            if (error == kAccessDenied) {
                row.note = "no permission";
                explainNoPermission(position);
            } else if (error == kBusy) {
                row.note = "in use";
                std::cerr << "tqx5903 list: card " << position
                          << ": a USB card is present, but another program holds it (busy); end that program "
                             "and try again.\n";
            } else {
                break;
            }
            failed = true;
            rows.push_back(row);
            continue;
        }
        Row row(position);
        if (card == nullptr) {
            row.note = "refused its configuration";
            note(row, LibraryFailure::capture("TQX5903_CreateDevice"));
            rows.push_back(row);
            continue;
        }
        std::int32_t physicalId = 0;
        if (TQX5903_GetDeviceCurrentID(card, nullptr, &physicalId)) row.physicalId = std::to_string(physicalId);
        else note(row, LibraryFailure::capture("TQX5903_GetDeviceCurrentID"));
        std::uint32_t firmware = 0;
        if (TQX5903_GetDevVersion(card, &firmware, nullptr)) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%06" PRIx32, firmware);
            row.firmware = text;
        } else {
            note(row, LibraryFailure::capture("TQX5903_GetDevVersion"));
        }
        if (!driverCount) {
            const std::int32_t count = TQX5903_GetDeviceCount(card);
            if (count != 0) driverCount = count;
            else note(row, LibraryFailure::capture("TQX5903_GetDeviceCount"));
        }
        if (!TQX5903_ReleaseDevice(card)) note(row, LibraryFailure::capture("TQX5903_ReleaseDevice"));
        rows.push_back(row);
    }

    if (rows.empty()) {
        // A card directory that cannot be used hides every card in it.
        if (const std::string problem = host::cardPlaceProblem(); !problem.empty()) {
            std::cerr << "tqx5903 list: " << problem << "\n";
            return kExitFailure;
        }
        std::printf("no TQX5903 card found (start a virtual card with 'tqx5903 sim', or add --simulate)\n");
        return kExitOk;
    }
    // The last column is not padded: no line ends in blanks.
    std::printf("%-8s %-12s %s\n", "card", "physical ID", "firmware");
    for (const auto& row : rows) {
        const std::string last = row.note.empty() ? row.firmware : row.firmware + "  " + row.note;
        std::printf("%-8d %-12s %s\n", row.position, row.physicalId.c_str(), last.c_str());
    }
    std::printf("%zu card%s found\n", rows.size(), rows.size() == 1 ? "" : "s");
    // The count a program gets from the library is that of card 0's driver
    // (USB cards, or virtual ones): said where it differs from the list.
    if (driverCount && static_cast<std::size_t>(*driverCount) != rows.size())
        std::printf("(TQX5903_GetDeviceCount gives %d: it counts only the cards of card 0's\n"
                    "driver, %s)\n",
                    *driverCount, "USB cards or virtual cards, not both");
    return failed ? kExitFailure : kExitOk;
}

int ao(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    const auto setupText = args.value("setup");
    const auto operands = operandsOf(args, 2, 2);
    const auto channel = static_cast<std::int32_t>(parseInteger(operands[0], 0, kAnalogOutputs - 1, "CH"));
    const auto code = static_cast<std::int32_t>(parseInteger(operands[1], 0, kMaxDaCode, "CODE"));
    const auto setup = static_cast<std::int32_t>(setupText ? parseInteger(*setupText, 0, kMaxMode, "--setup") : 0);
    CardSession session(choice);
    require(TQX5903_WriteDeviceDA(session.handle(), setup, code, channel), "TQX5903_WriteDeviceDA");
    std::printf("AO%d = %d\n", channel, code);
    session.release();
    return kExitOk;
}

int digitalOut(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    const auto operands = operandsOf(args, 1, 1);
    const auto bits = static_cast<unsigned>(parseInteger(operands[0], 0, 0xFFFF, "BITS"));
    std::uint8_t flags[kDigitalLines];
    for (int line = 0; line < kDigitalLines; ++line) flags[line] = (bits >> line) & 1u;
    CardSession session(choice);
    require(TQX5903_SetDeviceDO(session.handle(), flags), "TQX5903_SetDeviceDO");
    std::printf("DO = %s\n", hex16(bits).c_str());
    session.release();
    return kExitOk;
}

int digitalIn(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    operandsOf(args, 0, 0);
    CardSession session(choice);
    std::uint8_t flags[kDigitalLines] = {};
    require(TQX5903_GetDeviceDI(session.handle(), flags), "TQX5903_GetDeviceDI");
    unsigned bits = 0;
    for (int line = 0; line < kDigitalLines; ++line) bits |= (flags[line] & 1u) << line;
    std::printf("DI = %s\n", hex16(bits).c_str());
    session.release();
    return kExitOk;
}

int counter(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    const auto modeText = args.value("mode");
    const auto operands = operandsOf(args, 1, 3);
    const std::string& action = operands[0];
    if (action == "set") {
        if (operands.size() != 3) throw UsageError("counter set needs IDX and VALUE");
        const auto index = static_cast<std::int32_t>(parseInteger(operands[1], 0, kCounters - 1, "IDX"));
        const auto value = static_cast<std::uint32_t>(
            parseInteger(operands[2], 0, std::numeric_limits<std::uint32_t>::max(), "VALUE"));
        const auto mode = static_cast<std::int32_t>(modeText ? parseInteger(*modeText, 0, kMaxMode, "--mode") : 0);
        CardSession session(choice);
        require(TQX5903_SetDeviceCNT(session.handle(), mode, static_cast<std::int32_t>(value), index),
                "TQX5903_SetDeviceCNT");
        std::printf("counter %d = %" PRIu32 " (mode %d)\n", index, value, mode);
        session.release();
        return kExitOk;
    }
    if (action != "get") throw UsageError("counter wants 'set' or 'get', not '" + action + "'");
    if (modeText) throw UsageError("--mode belongs to counter set");
    if (operands.size() > 2) throw UsageError("unexpected argument '" + operands[2] + "'");
    int first = 0, last = kCounters - 1;
    if (operands.size() == 2) first = last = static_cast<int>(parseInteger(operands[1], 0, kCounters - 1, "IDX"));
    CardSession session(choice);
    for (int index = first; index <= last; ++index) {
        std::uint32_t value = 0;
        require(TQX5903_GetDeviceCNT(session.handle(), &value, index), "TQX5903_GetDeviceCNT");
        std::printf("counter %d = %" PRIu32 "\n", index, value);
    }
    session.release();
    return kExitOk;
}

int trig(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    const auto operands = operandsOf(args, 1, 1);
    const auto level = static_cast<std::int32_t>(
        parseInteger(operands[0], -kTriggerLevelLimitMv, kTriggerLevelLimitMv, "MV"));
    CardSession session(choice);
    // The trigger level logs its failures under the analog-output name.
    require(TQX5903_SetDeviceTrigLevel(session.handle(), level), "TQX5903_SetDeviceTrigLevel",
            "TQX5903_WriteDeviceDA");
    // The card takes a 12-bit code: -10 V to +10 V across 0 to 4095.
    const std::int64_t code = std::min<std::int64_t>(4095, (static_cast<std::int64_t>(level) + 10'000) * 2048 / 10'000);
    std::printf("trigger level = %d mV (code %lld)\n", level, static_cast<long long>(code));
    session.release();
    return kExitOk;
}

}  // namespace

int runList(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, "tqx5903 list [--simulate]", [&] { return list(args); });
}

int runAo(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, "tqx5903 ao CH CODE [--setup S] " + std::string(kCardUsage) +
                                "\n  CH 0-7, CODE 0-4095, S the 3-bit setup code (default 0)",
                      [&] { return ao(args); });
}

int runDo(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, "tqx5903 do BITS " + std::string(kCardUsage) +
                                "\n  BITS: outputs 0-15 as a number, bit k for output k (0x00ff, 0b101, 255)",
                      [&] { return digitalOut(args); });
}

int runDi(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, "tqx5903 di " + std::string(kCardUsage), [&] { return digitalIn(args); });
}

int runCounter(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, "tqx5903 counter set IDX VALUE [--mode M] | counter get [IDX]\n"
                            "                " + std::string(kCardUsage) + "\n  IDX 0-2, VALUE 0-4294967295, M 0-7",
                      [&] { return counter(args); });
}

int runTrig(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, "tqx5903 trig MV " + std::string(kCardUsage) + "\n  MV: -10000 to 10000 millivolts",
                      [&] { return trig(args); });
}

}  // namespace tqx::tool
