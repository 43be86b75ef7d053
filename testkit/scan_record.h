// The acquisition record the end-to-end tests and the benchmarks start
// from: the library's defaults with the scan and the rate of the run.
#pragma once

#include "TQX5903.h"

namespace tqx::test {

inline ADPara scanRecord(int firstChannel, int lastChannel, int frequency) {
    ADPara p{};
    p.FirstChannel = firstChannel;
    p.LastChannel = lastChannel;
    p.Frequency = frequency;
    p.InputRange = 3;
    p.GroupInterval = 1000;
    p.LoopsOfGroup = 1;
    p.TrigWindow = 10;
    return p;
}

}  // namespace tqx::test
