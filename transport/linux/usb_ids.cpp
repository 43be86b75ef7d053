// The ID files of USB cards: plain text, read whole on every enumeration.
#include "transport/linux/usb_ids.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <filesystem>

#ifndef TQX_SYSCONFDIR
// A build may define its own configuration prefix; filePaths reads that location in addition to
// /etc.
#define TQX_SYSCONFDIR "/etc"
#endif

namespace tqx::platform::usbids {

namespace {

constexpr const char* kFileName = "/tqx5903/usb-ids";
// An ID file is a few lines; anything beyond this is not read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The result is a view into the caller's text, valid only as long as that text. Carriage returns
// count as space, so files with CRLF line ends parse too.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Exactly four hexadecimal digits.
bool parseHex16(std::string_view s, std::uint16_t& value) {
    // Four digits fit 16 bits, so the cast below loses nothing. On failure value is left
    // untouched.
    if (s.size() != 4) return false;
    unsigned v = 0;
    for (const char c : s) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
                          : (c >= 'a' && c <= 'f')                               ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                               ? c - 'A' + 10
                                                                                 : -1;
        if (digit < 0) return false;
        // For 1a2B, v runs 1, 26, 418, 6699, which is 0x1A2B.
        v = v * 16 + static_cast<unsigned>(digit);
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

void readFile(const std::string& path, std::vector<wire::usb::DeviceId>& ids) {
    std::ifstream in(path, std::ios::binary);
    // A file that is absent or cannot be opened adds no IDs and is not an error.
    if (!in) return;
    std::string text(kMaxFileBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read in a failed state, yet gcount still tells how
    // many bytes came.
    text.resize(static_cast<std::size_t>(in.gcount()));
    for (const auto id : parse(text))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

std::vector<wire::usb::DeviceId> parse(std::string_view text) {
    std::vector<wire::usb::DeviceId> ids;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a final newline end is npos, and substr then takes all the rest as the last
        // line.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The comment is cut off before trimming, so "1234 : abcd  # spare" becomes "1234 : abcd".
        // Blank and comment-only lines end up empty, have no colon and are skipped, as malformed
        // lines are.
        line = trim(line.substr(0, line.find('#')));
        const std::size_t colon = line.find(':');
        wire::usb::DeviceId id{};
        if (colon == std::string_view::npos || !parseHex16(trim(line.substr(0, colon)), id.vendor) ||
            !parseHex16(trim(line.substr(colon + 1)), id.product))
            continue;
        ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> filePaths(const std::string& user) {
    std::vector<std::string> paths{std::string("/etc") + kFileName};
    const std::string prefixed = std::string(TQX_SYSCONFDIR) + kFileName;
    // With the default prefix both names are equal, and the file is listed once.
    if (prefixed != paths.front()) paths.push_back(prefixed);
    if (!user.empty()) paths.push_back(user + kFileName);
    return paths;
}

std::vector<wire::usb::DeviceId> cardIds(const std::string& userConfigDir) {
    // The built-in ID comes first and is there whatever the files hold. IDs gathered before an
    // exception are kept as well.
    std::vector<wire::usb::DeviceId> ids{wire::usb::kDefaultId};
    try {
        for (const auto& path : filePaths(userConfigDir)) readFile(path, ids);
    } catch (...) {
        // Out of memory while reading a file: the built-in ID still counts.
    }
    return ids;
}

bool isCard(const std::vector<wire::usb::DeviceId>& ids, std::uint16_t vendor, std::uint16_t product) noexcept {
    return std::find(ids.begin(), ids.end(), wire::usb::DeviceId{vendor, product}) != ids.end();
}

std::vector<std::string> cardNodesWithoutAccess(const std::vector<wire::usb::DeviceId>& ids) {
    namespace fs = std::filesystem;
    // Reading with >> drops the newline that ends a sysfs attribute; a missing attribute gives an
    // empty string.
    auto attribute = [](const fs::path& dir, const char* name) {
        std::ifstream in(dir / name);
        std::string value;
        in >> value;
        return value;
    };
    std::vector<std::string> nodes;
    std::error_code error;
    // With the error code, a system without this directory gives an empty walk instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", error)) {
        const fs::path dir = entry.path();
        std::uint16_t vendor = 0, product = 0;
        // Entries for USB interfaces have no idVendor, so the empty string fails to parse and they
        // are skipped.
        if (!parseHex16(attribute(dir, "idVendor"), vendor) || !parseHex16(attribute(dir, "idProduct"), product) ||
            !isCard(ids, vendor, product))
            continue;
        const std::string bus = attribute(dir, "busnum"), address = attribute(dir, "devnum");
        if (bus.empty() || address.empty()) continue;
        char node[64];
        // Node names are padded to three digits: bus 1, device 12 is /dev/bus/usb/001/012.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()), std::atoi(address.c_str()));
        if (::access(node, R_OK | W_OK) != 0) nodes.emplace_back(node);
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

}  // namespace tqx::platform::usbids
