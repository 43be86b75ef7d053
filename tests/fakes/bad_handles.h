// The handles a careless caller passes where a live one belongs: one table
// for every test of a handle check.
//
//   for (const auto& [what, h] : testing::BadHandles(released, {{"a device", device}})) {
//       SCOPED_TRACE(what);
//       EXPECT_EQ(TQX5903_ReleaseFile(h), 0);
//   }
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "TQX5903.h"
#include "device/device.h"

namespace tqx::testing {

struct BadHandle {
    const char* what;
    void* handle;
};

// Null, all ones (the invalid-handle value), a pointer into the caller's own
// memory that looks like a device record (its signature and all), a number
// out of nowhere, and `released`, a handle of the kind under test that was
// released; then the test's own `extra` cases (a pointer inside a live
// object, a live handle of another kind). Not copied: the foreign case
// points into the object itself.
class BadHandles {
public:
    explicit BadHandles(void* released, std::initializer_list<BadHandle> extra = {}) {
        lookalike_[0] = lookalike_[1] = device::kDeviceSignature;
        cases_ = {
            {"null", nullptr},
            {"all ones", TQX5903_INVALID_HANDLE},
            {"foreign", lookalike_.data()},
            {"made-up number", reinterpret_cast<void*>(std::uintptr_t{0x1234})},
            {"released", released},
        };
        cases_.insert(cases_.end(), extra);
    }
    BadHandles(const BadHandles&) = delete;
    BadHandles& operator=(const BadHandles&) = delete;

    auto begin() const { return cases_.begin(); }
    auto end() const { return cases_.end(); }

private:
    alignas(std::max_align_t) std::array<std::uint32_t, 32> lookalike_{};
    std::vector<BadHandle> cases_;
};

}  // namespace tqx::testing
