// Which USB devices are TQX5903 cards: the IDs of the identity table
// (wire/usb_identity.h) plus the ones users add in a small ID file, read
// afresh every time (nothing is cached, so an edited file counts at the next
// enumeration).
//
// The ID file is named usb-ids and lives in the system's configuration
// directory (/etc/tqx5903/usb-ids, and the install prefix's
// <sysconfdir>/tqx5903/usb-ids when that is another place) and in the user's
// ($XDG_CONFIG_HOME/tqx5903/usb-ids, else ~/.config/tqx5903/usb-ids). One
// vendor:product pair of four-digit hexadecimal numbers per line; '#' starts
// a comment; blank lines are ignored, and so is a line that is not such a
// pair (the rest of the file still counts):
//
//   # the card in the lab
//   04b4:1004
//
// Plain POSIX, independent of the rest of the library, so that the tqx5903
// tool can name the node of a card it may not open.
//
// Thread safety: every function may be called from any thread at any time.
// cardIds and isCard do not throw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/usb_identity.h"

namespace tqx::platform::usbids {

// The pairs named in the text of one ID file, in order.
std::vector<wire::usb::DeviceId> parse(std::string_view text);

// The ID files that are read, system files first; absent files are fine.
// `userConfigDir` is the user's configuration directory ("" for none).
std::vector<std::string> filePaths(const std::string& userConfigDir);

// The built-in ID, then every pair of the ID files (duplicates removed).
std::vector<wire::usb::DeviceId> cardIds(const std::string& userConfigDir);

// The device nodes (/dev/bus/usb/BBB/DDD) of the cards on the bus that the
// calling user may not open for reading and writing, found through sysfs.
std::vector<std::string> cardNodesWithoutAccess(const std::vector<wire::usb::DeviceId>& ids);

bool isCard(const std::vector<wire::usb::DeviceId>& ids, std::uint16_t vendor, std::uint16_t product) noexcept;

}  // namespace tqx::platform::usbids
