// The ways a test's cards reach the library on this platform, for tests
// written once over each of them:
//
//   class MyTest : public ::testing::TestWithParam<Transport> { ... };
//   INSTANTIATE_TEST_SUITE_P(, MyTest, kEachTransport, transportName);
//
// Linux (tests/e2e/linux): virtual cards on sockets and emulated USB cards,
// the latter run in a program of their own on the emulated bus
// (insideUsbBus(), runElsewhere()). Windows (tests/e2e/windows): virtual
// cards on named pipes alone. usesUsb(t) tells a test whether its cards
// are USB cards.
#pragma once

#include "platform_card_transport.h"
