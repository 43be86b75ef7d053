// libusb's errors as the Windows codes that callers see.
#include <gtest/gtest.h>
#include <libusb.h>

#include "transport/linux/usb_transport.h"

namespace {

TEST(UsbErrors, BecomeTheWindowsCodesCallersKnow) {
    struct Case {
        int libusb;
        std::uint32_t windows;
    };
    // Distinct libusb errors may share a code: LIBUSB_ERROR_PIPE and LIBUSB_ERROR_OTHER both give
    // 31. So does -1000, which is no libusb constant, so an unknown number still ends as an error
    // and never as 0.
    const Case cases[] = {
        {LIBUSB_SUCCESS, 0},           {LIBUSB_ERROR_NO_DEVICE, 1167}, {LIBUSB_ERROR_TIMEOUT, 121},
        {LIBUSB_ERROR_ACCESS, 5},      {LIBUSB_ERROR_BUSY, 170},       {LIBUSB_ERROR_PIPE, 31},
        {LIBUSB_ERROR_OVERFLOW, 122},  {LIBUSB_ERROR_IO, 1117},        {LIBUSB_ERROR_INVALID_PARAM, 87},
        {LIBUSB_ERROR_NO_MEM, 8},      {LIBUSB_ERROR_INTERRUPTED, 995}, {LIBUSB_ERROR_NOT_SUPPORTED, 50},
        {LIBUSB_ERROR_NOT_FOUND, 1168}, {LIBUSB_ERROR_OTHER, 31},      {-1000, 31},
    };
    // EXPECT_EQ goes on after a mismatch, so the libusb number is printed to tell which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(tqx::platform::fromLibusbError(c.libusb), c.windows) << c.libusb;
}

}  // namespace
