// A separate program that uses the settings of one card while another
// process does the same: store_user ROLE ITERATIONS GO_FILE.
//
// It waits until GO_FILE exists, so that both processes start together, and
// then, ITERATIONS times, saves a parameter record whose every field tells
// (role, iteration, field), loads the record back, saves an integer under a
// name of its own, and saves and loads a long text under a name both use.
// Every save must succeed, every loaded record and text must be one that
// some process wrote whole, and at the end every name of its own must hold
// its value. Exit status 0 when all held; the first fault is printed on
// standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "tests/fakes/fake_driver.h"

namespace {

constexpr std::size_t kTextLength = 3000;

std::int32_t fieldValue(int role, int iteration, int field) {
    const std::int32_t magnitude = role * 10000000 + iteration * 100 + field;
    return role == 2 ? -magnitude : magnitude;
}

// True when `value` was written by one of the two roles for `field`.
bool isFieldValue(std::int32_t value, int field) {
    const int role = value < 0 ? 2 : 1;
    const std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
    return magnitude % 100 == field && magnitude / 10000000 == role;
}

std::string sharedText(int role, int iteration) {
    return std::string(kTextLength, static_cast<char>('a' + role)) + "#" + std::to_string(iteration);
}

// True when `text` is one whole sharedText() of either role.
bool isSharedText(const std::string& text) {
    if (text.size() <= kTextLength + 1 || text[kTextLength] != '#') return false;
    const char fill = text[0];
    if (fill != 'b' && fill != 'c') return false;
    if (text.find_first_not_of(fill) != kTextLength) return false;
    return text.find_first_not_of("0123456789", kTextLength + 1) == std::string::npos;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "store_user: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: store_user ROLE ITERATIONS GO_FILE");
    const int role = std::atoi(argv[1]);
    const int iterations = std::atoi(argv[2]);
    const std::filesystem::path go = argv[3];

    tqx::testing::FakeDriver driver;
    driver.addCard(3).logicalIdAnswer = 1;
    TQX5903_HANDLE h = TQX5903_CreateDevice(0);
    if (h == TQX5903_INVALID_HANDLE || h == nullptr) return fail("no card");

    for (int waited = 0; !std::filesystem::exists(go); ++waited) {
        if (waited > 20000) return fail("never told to start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<char> buffer(kTextLength + 64);
    for (int i = 0; i < iterations; ++i) {
        ADPara record;
        std::int32_t* fields = &record.CheckStsMode;
        for (int f = 0; f < 15; ++f) fields[f] = fieldValue(role, i, f);
        if (TQX5903_SaveParaAD(h, &record) != 1) return fail("SaveParaAD refused at " + std::to_string(i));
        if (TQX5903_LoadParaAD(h, &record) != 1) return fail("LoadParaAD failed");
        for (int f = 0; f < 15; ++f)
            if (!isFieldValue(fields[f], f))
                return fail("field " + std::to_string(f) + " read " + std::to_string(fields[f]));
        // A record comes back as one save wrote it, never mixed from two.
        for (int f = 1; f < 15; ++f)
            if (fields[f] - fields[0] != (fields[0] < 0 ? -f : f))
                return fail("fields 0 and " + std::to_string(f) + " of two saves: " + std::to_string(fields[0]) +
                            ", " + std::to_string(fields[f]));

        const std::string own = "r" + std::to_string(role) + "-" + std::to_string(i);
        if (TQX5903_SaveParaInt(h, own.c_str(), i) != 1) return fail("SaveParaInt refused at " + own);
        if (TQX5903_SaveParaString(h, "Shared", sharedText(role, i).c_str()) != 1)
            return fail("SaveParaString refused at " + std::to_string(i));
        if (TQX5903_LoadParaString(h, "Shared", buffer.data(), "") != 1) return fail("LoadParaString failed");
        if (!isSharedText(buffer.data())) return fail("torn text: " + std::string(buffer.data()).substr(0, 40));
    }
    for (int i = 0; i < iterations; ++i) {
        const std::string own = "r" + std::to_string(role) + "-" + std::to_string(i);
        if (TQX5903_LoadParaInt(h, own.c_str(), -1) != i) return fail("lost write " + own);
    }
    TQX5903_ReleaseDevice(h);
    return 0;
}
