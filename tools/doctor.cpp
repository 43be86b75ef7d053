// tqx5903 doctor: checks, one after the other, what stands between this user
// and a working card, and prints each finding with what to do about it.
// The exit status is 0 when some card opens, 1 when none does.
#include "tools/doctor.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "TQX5903.h"
#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

using doctor::Finding;
using doctor::Section;
using doctor::Verdict;

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kBusy = 170;
// The library's searches try this many logical IDs.
constexpr int kMaxCards = 32;

struct Tally {
    int problems = 0;
    int usableCards = 0;
};

// One finding: its verdict in a column, the text, and the fix below it,
// every line of the fix indented under the text.
void print(const Finding& finding, Tally& tally) {
    const char* mark = finding.verdict == Verdict::Ok ? "ok" : finding.verdict == Verdict::Note ? "note" : "PROBLEM";
    if (finding.verdict == Verdict::Problem) ++tally.problems;
    std::printf("  %-8s %s\n", mark, finding.text.c_str());
    std::string_view fix = finding.fix;
    bool first = true;
    while (!fix.empty()) {
        const std::size_t end = fix.find('\n');
        std::string_view line = fix.substr(0, end);
        fix = end == std::string_view::npos ? std::string_view{} : fix.substr(end + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        std::printf("           %s%.*s\n", first ? "fix: " : "     ", static_cast<int>(line.size()), line.data());
        first = false;
    }
}

void print(const Section& section, Tally& tally) {
    std::printf("%s\n", section.title.c_str());
    for (const auto& finding : section.findings) print(finding, tally);
}

// What the library makes of each logical ID, as a program would see it.
Section cardsThroughTheLibrary(Tally& tally) {
    Section section{"cards, as a program opens them", {}};
    for (int position = 0; position < kMaxCards; ++position) {
        const TQX5903_HANDLE card = TQX5903_CreateDevice(position);
        const std::string at = "logical ID " + std::to_string(position);
        if (card == TQX5903_INVALID_HANDLE) {
            const std::uint32_t error = LibraryFailure::capture("TQX5903_CreateDevice").lastError;
            if (error == kAccessDenied) {
                section.findings.push_back({Verdict::Problem, at + ": a USB card this user may not open (last error 5)",
                                            "see the USB cards above"});
            } else if (error == kBusy) {
                section.findings.push_back(
                    {Verdict::Problem, at + ": a USB card another program holds (last error 170)",
                     "end the program that holds it (on Linux 'fuser -v /dev/bus/usb/*/*' names it), then try again"});
            } else {
                break;
            }
            continue;
        }
        if (card == nullptr) {
            const LibraryFailure failure = LibraryFailure::capture("TQX5903_CreateDevice");
            section.findings.push_back({Verdict::Problem, at + ": the card refused its configuration (" +
                                                              failure.message + ", last error " +
                                                              std::to_string(failure.lastError) + ")",
                                        "unplug the card and plug it in again; if it goes on, the card is faulty"});
            continue;
        }
        std::int32_t physical = -1;
        std::uint32_t firmware = 0;
        std::string text = at + ": opens";
        if (TQX5903_GetDeviceCurrentID(card, nullptr, &physical)) text += ", physical ID " + std::to_string(physical);
        if (TQX5903_GetDevVersion(card, &firmware, nullptr)) {
            char version[16];
            std::snprintf(version, sizeof version, "0x%06" PRIx32, firmware);
            text += ", firmware " + std::string(version);
        }
        TQX5903_ReleaseDevice(card);
        section.findings.push_back({Verdict::Ok, text, {}});
        ++tally.usableCards;
    }
    if (section.findings.empty())
        section.findings.push_back({Verdict::Problem, "no card is found",
                                    "plug a card in, or serve a virtual one: 'tqx5903 sim --card 0' in another "
                                    "terminal (or --simulate on a single command)"});
    return section;
}

int doctorCommand(ArgList& args) {
    if (!args.finish().empty()) throw UsageError("doctor takes no arguments");
    Tally tally;
    std::string error;
    void* library = host::openLibrary(error);
    if (library == nullptr) {
        print(Section{"library",
                      {{Verdict::Problem, "cannot load " + host::libraryFileName() + ": " + error,
                        "install the library with the tool (the packages libtqx5903-1 and tqx5903, or "
                        "'cmake --install'), and run 'sudo ldconfig' after installing into a system directory"}}},
              tally);
    } else {
        print(doctor::libraryFile(library), tally);
    }
    print(doctor::usbCards(), tally);
    print(doctor::virtualCards(), tally);
    print(doctor::settingsStore(), tally);
    print(doctor::errorLog(), tally);
    if (library != nullptr) print(cardsThroughTheLibrary(tally), tally);

    if (tally.usableCards > 0)
        std::printf("\n%d card%s can be used%s.\n", tally.usableCards, tally.usableCards == 1 ? "" : "s",
                    tally.problems > 0 ? "; the problems above stand in the way of the others" : "");
    else
        std::printf("\nNo card can be used: %s.\n",
                    tally.problems > 0 ? "see the fixes above" : "nothing was found to open");
    return tally.usableCards > 0 ? kExitOk : kExitFailure;
}

}  // namespace

int runDoctor(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args,
                      "tqx5903 doctor\n"
                      "  Checks what stands between this user and a working card: the library, the USB cards\n"
                      "  and their permissions, the virtual-card directory, the settings store and the error\n"
                      "  log, and prints each finding with its fix. Exit status 0 when a card can be used.",
                      [&] { return doctorCommand(args); });
}

}  // namespace tqx::tool
