// Collecting the benchmark runs and turning them into the figures table.
//
// Every benchmark publishes its measurements as named counters; the table
// reads them back by benchmark name, puts each figure beside the limit it is
// judged against (measured in the same run where there is one), and says
// whether the target is met. Used from the main thread only.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tqx::bench {

// The counters of every benchmark that ran, by benchmark name, and the reason
// given by those that could not run.
class Results {
public:
    void add(const benchmark::BenchmarkReporter::Run& run);
    std::optional<double> counter(const std::string& benchmark, const std::string& name) const;
    // Why the benchmark gave no figures: its skip message, or "did not run".
    std::string missingReason(const std::string& benchmark) const;

private:
    std::map<std::string, std::map<std::string, double>> counters_;
    std::map<std::string, std::string> errors_;
};

// The console reporter that also keeps every run it shows.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter(Results& results, OutputOptions options) : ConsoleReporter(options), results_(results) {}
    void ReportRuns(const std::vector<Run>& runs) override;

private:
    Results& results_;
};

// Prints the figures table; returns true when every figure that could be
// measured met its target.
bool printFigures(const Results& results, std::ostream& out);

}  // namespace tqx::bench
