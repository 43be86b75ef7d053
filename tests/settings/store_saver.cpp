// A separate program that saves the parameter record of one card over and
// over until it is killed: store_saver READY_FILE.
//
// Save number i fills every field with i (negated for odd i), so a record
// that mixes two saves shows at once. READY_FILE is made after the first
// save has succeeded. Exit status 1 when a save is refused.
#include <cstdio>
#include <fstream>

#include "TQX5903.h"
#include "tests/fakes/fake_driver.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_saver READY_FILE\n");
        return 2;
    }
    tqx::testing::FakeDriver driver;
    driver.addCard(3).logicalIdAnswer = 1;
    TQX5903_HANDLE h = TQX5903_CreateDevice(0);
    if (h == TQX5903_INVALID_HANDLE || h == nullptr) return 2;
    for (std::int32_t i = 1;; ++i) {
        ADPara record;
        std::int32_t* fields = &record.CheckStsMode;
        for (int f = 0; f < 15; ++f) fields[f] = i % 2 == 0 ? i : -i;
        if (TQX5903_SaveParaAD(h, &record) != 1) {
            std::fprintf(stderr, "store_saver: save %d refused\n", static_cast<int>(i));
            return 1;
        }
        if (i == 1) std::ofstream(argv[1]) << "ready";
    }
}
