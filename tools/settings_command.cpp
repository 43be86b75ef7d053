// tqx5903 settings: the acquisition parameters stored for a card, and where
// the store lives.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tools/acquisition.h"
#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/host.h"
#include "tools/recording.h"

namespace tqx::tool {
namespace {

// The fields of ADPara by the names under which they are stored.
struct Field {
    const char* name;
    std::int32_t ADPara::*member;
};
constexpr Field kFields[] = {
    {"CheckStsMode", &ADPara::CheckStsMode}, {"ADMode", &ADPara::ADMode},
    {"FirstChannel", &ADPara::FirstChannel}, {"LastChannel", &ADPara::LastChannel},
    {"Frequency", &ADPara::Frequency},       {"InputRange", &ADPara::InputRange},
    {"GroupInterval", &ADPara::GroupInterval}, {"LoopsOfGroup", &ADPara::LoopsOfGroup},
    {"Gains", &ADPara::Gains},               {"TriggerMode", &ADPara::TriggerMode},
    {"TriggerSource", &ADPara::TriggerSource}, {"TriggerType", &ADPara::TriggerType},
    {"TriggerDir", &ADPara::TriggerDir},     {"TrigWindow", &ADPara::TrigWindow},
    {"GroundingMode", &ADPara::GroundingMode},
};

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void printRecord(const ADPara& para) { std::fputs(parameterRecordText(para).c_str(), stdout); }

struct Assignment {
    const Field* field;
    std::int32_t value;
};

// "NAME=VALUE", the name in any letter case; checked before the card is
// opened, so that a mistyped command never touches the library.
Assignment parseAssignment(const std::string& assignment) {
    const auto equals = assignment.find('=');
    if (equals == std::string::npos) throw UsageError("settings save wants NAME=VALUE, not '" + assignment + "'");
    const std::string name = assignment.substr(0, equals);
    for (const auto& field : kFields) {
        if (!sameName(name, field.name)) continue;
        return {&field, static_cast<std::int32_t>(parseInteger(
                            assignment.substr(equals + 1), std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), field.name))};
    }
    std::string names;
    for (const auto& field : kFields) names += (names.empty() ? "" : " ") + std::string(field.name);
    throw UsageError("no parameter is called '" + name + "'; the parameters are:\n" + names);
}

int settings(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    const bool force = args.flag("force");
    auto operands = args.finish();
    if (operands.empty()) throw UsageError("missing show, load, save or reset");
    const std::string action = operands[0];
    operands.erase(operands.begin());
    if (action != "save" && !operands.empty()) throw UsageError("unexpected argument '" + operands[0] + "'");
    if (action == "save" && operands.empty()) throw UsageError("settings save wants NAME=VALUE...");
    if (action != "show" && action != "load" && action != "save" && action != "reset")
        throw UsageError("settings wants show, load, save or reset, not '" + action + "'");
    if (force && action != "save") throw UsageError("--force belongs to settings save");
    std::vector<Assignment> assignments;
    for (const auto& operand : operands) {
        assignments.push_back(parseAssignment(operand));
        for (std::size_t i = 0; i + 1 < assignments.size(); ++i)
            if (assignments[i].field == assignments.back().field)
                throw UsageError(std::string(assignments.back().field->name) + " is given more than once");
    }

    CardSession session(choice);
    const TQX5903_HANDLE card = session.handle();
    // The settings functions file a card under the IDs it reports, and use
    // the entries of ID 0 when it cannot report them: that would be another
    // card's record, so a card that cannot tell its IDs is an error here.
    std::int32_t logicalId = 0, physicalId = 0;
    require(TQX5903_GetDeviceCurrentID(card, &logicalId, &physicalId), "TQX5903_GetDeviceCurrentID");
    ADPara para{};
    // A reset reads nothing first: it is also the way out of a damaged
    // store, which no load can read.
    if (action != "reset") require(TQX5903_LoadParaAD(card, &para), "TQX5903_LoadParaAD");
    if (action == "save") {
        for (const auto& assignment : assignments) para.*assignment.field->member = assignment.value;
        // The record as acquire would take it; the library itself stores
        // anything, and --force lets a value through on purpose.
        if (const auto reason = unusableRecordReason(para); reason && !force)
            throw UsageError(*reason + "; acquire would refuse it (settings save --force stores it anyway)");
        require(TQX5903_SaveParaAD(card, &para), "TQX5903_SaveParaAD");
        std::printf("saved in %s\n", host::settingsStoreDescription().c_str());
    } else if (action == "reset") {
        require(TQX5903_ResetParaAD(card, &para), "TQX5903_ResetParaAD");
        std::printf("reset to the defaults in %s\n", host::settingsStoreDescription().c_str());
    } else if (action == "show") {
        std::printf("store: %s\n", host::settingsStoreDescription().c_str());
        std::printf("card %d, physical ID %d: parameters under Device-%d\\ADPara, named values under Device-%d\\Others\n",
                    logicalId, physicalId, physicalId, logicalId);
    }
    printRecord(para);
    session.release();
    return kExitOk;
}

}  // namespace

std::string parameterRecordText(const ADPara& para) {
    std::string text;
    for (const auto& field : kFields)
        text.append(field.name).append("=").append(std::to_string(para.*field.member)).append("\n");
    return text;
}

int runSettings(int argc, char** argv) {
    ArgList args(argc, argv);
    const std::string usage =
        "tqx5903 settings show|load|reset|save NAME=VALUE... [--force]\n"
        "                 " + std::string(kCardUsage) +
        "\n  show: where the store is and the card's stored parameters (defaults where"
        "\n        none are stored)"
        "\n  load: the parameters as NAME=VALUE lines, which save takes back"
        "\n  save: changes the named parameters (CheckStsMode ... GroundingMode) and"
        "\n        stores them; a record acquire would refuse (channels outside 0-15 or"
        "\n        out of order, a Frequency outside 1-40000000) is refused unless"
        "\n        --force is given"
        "\n  reset: deletes the stored parameters; the defaults apply again";
    return runCommand(args, usage, [&] { return settings(args); });
}

}  // namespace tqx::tool
