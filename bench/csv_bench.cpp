// The tool's CSV output: rows of 16 channels in volts written by the tool's
// own writer, against two writers of the same bytes made for the benchmark
// only: one that formats every value with std::to_chars, and one that copies
// each value's text from a table of the 4,096 codes (the most a text writer
// can do). All three write into a stream that drops what it is given, so
// that the row measures the formatting, not the disk.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/names.h"
#include "tools/scans.h"

namespace tqx::bench {

namespace {

constexpr int kChannels = 16;
constexpr std::size_t kRows = 100'000;
constexpr int kRounds = 5;
constexpr double kScanPeriod = 1.0 / 2'500'000;  // 16 channels at 40 MS/s

// Counts the bytes it is given and keeps none.
class DroppingBuffer : public std::streambuf {
public:
    std::uint64_t bytes = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::uint64_t>(n);
        return n;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

void appendNumber(std::string& line, double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    line.append(text, result.ptr);
}

std::vector<unsigned> sampleCodes() {
    std::mt19937 random(5903);
    std::vector<unsigned> codes(kRows * kChannels);
    for (auto& c : codes) c = random() & 0x0FFF;
    return codes;
}

// Rows per second of one writer over the whole data set.
template <typename WriteRow>
double rowsPerSecond(WriteRow&& writeRow) {
    const auto start = Clock::now();
    for (std::size_t row = 0; row < kRows; ++row) writeRow(row);
    return static_cast<double>(kRows) / secondsSince(start);
}

void csvBench(benchmark::State& state) {
    const std::vector<unsigned> codes = sampleCodes();
    const auto rowCodes = [&](std::size_t row) {
        return std::span<const unsigned>(codes.data() + row * kChannels, kChannels);
    };
    const tool::Units volts{};
    const tool::CodeTexts table(volts);
    std::vector<double> tool, plain, tabled, ratios;
    std::uint64_t toolBytes = 0, plainBytes = 0, tableBytes = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            DroppingBuffer toolSink, plainSink, tableSink;
            std::ostream toolOut(&toolSink), plainOut(&plainSink), tableOut(&tableSink);
            tool::CsvWriter writer(toolOut, "bench", 0, kChannels - 1, volts);
            std::string line;
            const double viaTool = rowsPerSecond([&](std::size_t row) {
                writer.write(static_cast<double>(row) * kScanPeriod, rowCodes(row));
            });
            const double viaPlain = rowsPerSecond([&](std::size_t row) {
                line.clear();
                appendNumber(line, static_cast<double>(row) * kScanPeriod);
                for (const unsigned code : rowCodes(row)) {
                    line += ',';
                    appendNumber(line, volts.value(code));
                }
                line += '\n';
                plainOut.write(line.data(), static_cast<std::streamsize>(line.size()));
            });
            const double viaTable = rowsPerSecond([&](std::size_t row) {
                line.clear();
                appendNumber(line, static_cast<double>(row) * kScanPeriod);
                for (const unsigned code : rowCodes(row)) {
                    line += ',';
                    line += table.text(code);
                }
                line += '\n';
                tableOut.write(line.data(), static_cast<std::streamsize>(line.size()));
            });
            tool.push_back(viaTool);
            plain.push_back(viaPlain);
            tabled.push_back(viaTable);
            ratios.push_back(viaTool / viaTable);
            toolBytes = toolSink.bytes;
            plainBytes = plainSink.bytes;
            tableBytes = tableSink.bytes;
        }
    }
    // The three wrote the same rows (the tool's writer adds its header).
    if (plainBytes != tableBytes || toolBytes <= tableBytes) return state.SkipWithError("the writers disagree");
    state.counters["tool_rows_per_s"] = median(tool);
    state.counters["to_chars_rows_per_s"] = median(plain);
    state.counters["table_rows_per_s"] = median(tabled);
    state.counters["ratio"] = median(ratios);
}

const bool registered = [] {
    benchmark::RegisterBenchmark(names::kCsv, csvBench)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
