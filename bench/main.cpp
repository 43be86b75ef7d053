// The benchmark program: runs every benchmark in a private directory tree,
// then prints the figures table.
//
// Usage: tqx_bench [--tool=PATH] [Google Benchmark flags]
//   --tool=PATH   the tqx5903 program that serves the virtual cards
// Exit status 0 when every figure that could be measured met its target.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/environment.h"
#include "bench/report.h"

int main(int argc, char** argv) {
    std::vector<char*> args;
    constexpr std::string_view kToolFlag = "--tool=";
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]).starts_with(kToolFlag))
            tqx::bench::setToolPath(std::string(argv[i] + kToolFlag.size()));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    std::string error;
    if (!tqx::bench::setUpWorkspace(error)) {
        std::cerr << "tqx_bench: " << error << "\n";
        return 2;
    }
    tqx::bench::Results results;
    tqx::bench::CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    tqx::bench::tearDownWorkspace();
    benchmark::Shutdown();

    std::cout << "\n";
    const bool allMet = tqx::bench::printFigures(results, std::cout);
    std::cout << (allMet ? "\nEvery measured figure meets its target.\n" : "\nSome figures miss their targets.\n");
    return allMet ? 0 : 1;
}
