// Operating-system services the library logic needs: the thread's last-error
// value, clocks, pauses, the message box, the library's own file name and the
// per-user places where settings and cards live.
//
// Every operation may be called from any thread at any time. None throws.
// Error codes are Windows system error codes on every platform; the platform
// maps its own errors onto them in one place (see errors.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tqx::platform {

// The calling thread's 32-bit last-error value. Platform operations set it
// when they fail; LogError and the driver requests read or write it.
std::uint32_t lastError() noexcept;
void setLastError(std::uint32_t code) noexcept;

// Wall-clock time in UTC, broken down, with milliseconds.
struct UtcTime {
    int year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..60
    int millisecond;  // 0..999
};
// Current UTC time shifted by offsetSeconds (the calendar carries over, so a
// shift of +8 h gives a true UTC+8 wall-clock time).
UtcTime systemTimeUtc(std::int64_t offsetSeconds = 0) noexcept;

// Milliseconds since an arbitrary start, wrapping at 2^32 (a tick count).
std::uint32_t tickCountMs() noexcept;

// Suspends the calling thread for at least ms milliseconds.
void sleepMs(std::uint32_t ms) noexcept;

// High-resolution monotonic counter: counts per second and the current count.
std::int64_t counterFrequency() noexcept;
std::int64_t counterValue() noexcept;

// Shows a message to the user: one line "[caption] text" on standard error on
// this platform. It does not wait for the user.
void showMessageBox(std::string_view caption, std::string_view text, std::uint32_t style) noexcept;

// Full path of the file the library was loaded from ("" when unknown).
std::string libraryFilePath();

// The per-user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
// Empty when neither can be found.
std::string userConfigDirectory();

// --- Test seams ----------------------------------------------------------
// Tests replace the tick count, the pause and the message box so that they
// can drive time and see what would have been shown. Passing null restores
// the real operation. Not used by the library itself.
struct SystemHooks {
    std::uint32_t (*tickCountMs)() = nullptr;
    void (*sleepMs)(std::uint32_t ms) = nullptr;
    void (*showMessageBox)(std::string_view caption, std::string_view text,
                           std::uint32_t style) = nullptr;
};
void setSystemHooks(const SystemHooks& hooks) noexcept;

}  // namespace tqx::platform
