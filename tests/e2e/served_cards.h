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
#include "tests/e2e/sim_process.h"

namespace tqx::test {

// True for a handle that a create function gave on success.
inline bool isHandle(TQX5903_HANDLE h) { return h != nullptr && h != TQX5903_INVALID_HANDLE; }

class ServedCardsTest : public ::testing::Test {
protected:
    void serve(std::vector<std::string> args) {
        sim_ = std::make_unique<SimProcess>(std::move(args));
        ASSERT_TRUE(sim_->ready()) << sim_->error();
        sim_->useInThisProcess();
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

}  // namespace tqx::test
