// tqx5903 doctor: what stands between this user and a working card, each
// finding printed with its fix.
//
// tools/doctor.cpp asks the library which cards open; the checks that look
// at the operating system (the library's file, USB device nodes and the
// udev rule, the virtual-card directory, the settings store, the place of
// the error log) are this platform's, in tools/linux/doctor.cpp or
// tools/windows/doctor.cpp, which the build picks.
//
// Thread safety: call from the tool's main thread, one check at a time.
#pragma once

#include <string>
#include <vector>

namespace tqx::tool::doctor {

enum class Verdict {
    Ok,       // nothing to do
    Note,     // worth knowing, stands in nobody's way
    Problem,  // stands between the user and a card: the fix says what to do
};

struct Finding {
    Verdict verdict = Verdict::Ok;
    std::string text;
    std::string fix;  // what to do about it; empty for Ok findings
};

struct Section {
    std::string title;
    std::vector<Finding> findings;
};

// The library file that was loaded (`library` is the handle the tool's
// loader gave) and its release, beside the tool's own.
Section libraryFile(void* library);
// The USB cards on the bus: each card's device node and whether this user
// may open it, the udev rule and the group that grant access.
Section usbCards();
// Where virtual cards are served: the directory's owner and mode, and each
// card socket, answered by a server or left behind by one that ended.
Section virtualCards();
// The settings store: readable, writable, and a sound database.
Section settingsStore();
// Where the library writes its error log when a program ends.
Section errorLog();

// What this user can do to be allowed to open a USB card: the udev rule,
// named by the path where it is installed (or where it lies in the source
// tree when it is not), reloading udev, the group. Lines of its own, each
// starting with two spaces.
std::string permissionFix();

}  // namespace tqx::tool::doctor
