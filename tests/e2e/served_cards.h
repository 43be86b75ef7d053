// A fixture for tests whose process uses the cards of one `tqx5903 sim`
// server: the server runs in its own private directory, this process finds
// exactly its cards, the cards opened through the fixture are released at
// the end, and the server must then still stop cleanly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "tests/e2e/card_transport.h"
#include "tests/e2e/sim_process.h"

namespace tqx::test {

// True for a handle that a create function gave on success.
inline bool isHandle(TQX5903_HANDLE h) { return h != nullptr && h != TQX5903_INVALID_HANDLE; }

class ServedCardsTest : public ::testing::Test {
protected:
    // The way this test's cards are served; a test over each transport
    // overrides it (see CardsOverEachTransport).
    virtual Transport transport() const { return kVirtualCards; }

    // Serves the cards of `args` (tqx5903 sim's card arguments) to this
    // process. False when the body must not go on here: the test ran over
    // USB in a program of its own and its result is already this test's,
    // or the cards could not be served (a failure). So a body begins with
    //   if (!serve({"--card", "5"})) return;
    bool serve(std::vector<std::string> args) {
        if (usesUsb(transport()) && !insideUsbBus()) {
            runElsewhere(args);
            return false;
        }
        sim_ = usesUsb(transport()) ? std::make_unique<SimProcess>(SimProcess::DirectoriesOnly{})
                                             : std::make_unique<SimProcess>(std::move(args));
        EXPECT_TRUE(sim_->ready()) << sim_->error();
        if (!sim_->ready()) return false;
        sim_->useInThisProcess();
        return true;
    }
    // Opens and releases card 0 once. The first enumeration starts libusb,
    // whose hot-plug thread and descriptors then stay while the library is
    // loaded: a test that counts threads or descriptors takes its baseline
    // after this.
    void enumerateOnce() {
        const TQX5903_HANDLE h = TQX5903_CreateDevice(0);
        if (isHandle(h)) {
            EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
        }
    }
    // Opens logical ID `id`; the handle is released at the end of the test.
    TQX5903_HANDLE open(int id) { return keep(TQX5903_CreateDevice(id)); }
    // Opens the card with physical ID `id`, released at the end likewise.
    TQX5903_HANDLE openPhysical(int id) { return keep(TQX5903_CreateDeviceEx(id)); }

    void TearDown() override {
        for (auto h : handles_) {
            const std::int32_t released = TQX5903_ReleaseDevice(h);
            if (releasesMustSucceed_) {
                EXPECT_EQ(released, 1);
            }
        }
        // The server survived everything the test did and stops cleanly.
        if (sim_ && sim_->running()) {
            EXPECT_EQ(sim_->stop(), 0) << sim_->stderrText();
        }
    }

    std::unique_ptr<SimProcess> sim_;
    std::vector<TQX5903_HANDLE> handles_;
    bool releasesMustSucceed_ = true;

private:
    TQX5903_HANDLE keep(TQX5903_HANDLE h) {
        if (isHandle(h)) handles_.push_back(h);
        return h;
    }
};

// The same fixture for a test that runs over each transport.
class CardsOverEachTransport : public ServedCardsTest, public ::testing::WithParamInterface<Transport> {
protected:
    Transport transport() const override { return GetParam(); }
};

}  // namespace tqx::test
