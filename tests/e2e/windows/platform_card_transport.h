// The transports of a test's cards on Windows (the interface is in
// tests/e2e/card_transport.h): virtual cards served by tqx5903.exe sim on
// named pipes. There is no emulated USB bus here, so a test over each
// transport runs once, over the pipes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tqx::test {

enum class Transport { Pipes };

// The virtual cards of `tqx5903 sim` as a server beside the test.
inline constexpr Transport kVirtualCards = Transport::Pipes;

inline const auto kEachTransport = ::testing::Values(Transport::Pipes);

inline std::string transportName(const ::testing::TestParamInfo<Transport>&) { return "Pipes"; }

inline bool usesUsb(Transport) { return false; }

// What one of the library's message boxes leaves on standard error: nothing
// on Windows, where it is a MessageBoxA (which, without a desktop as under
// headless Wine, returns at once).
inline std::string messageBoxOnStderr(const std::string&) { return ""; }

// Never on an emulated USB bus, so never run elsewhere.
inline bool insideUsbBus() { return false; }
inline void runElsewhere(const std::vector<std::string>&, const std::vector<std::string>& = {}) {
    ADD_FAILURE() << "there is no emulated USB bus on Windows";
}

}  // namespace tqx::test
