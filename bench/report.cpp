#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "bench/environment.h"
#include "bench/names.h"

namespace tqx::bench {

void Results::add(const benchmark::BenchmarkReporter::Run& run) {
    const std::string name = run.run_name.function_name;
    if (run.error_occurred) {
        errors_[name] = run.error_message;
        return;
    }
    auto& counters = counters_[name];
    for (const auto& [key, counter] : run.counters) counters[key] = counter.value;
}

std::optional<double> Results::counter(const std::string& benchmark, const std::string& name) const {
    const auto b = counters_.find(benchmark);
    if (b == counters_.end()) return std::nullopt;
    const auto c = b->second.find(name);
    if (c == b->second.end()) return std::nullopt;
    return c->second;
}

std::string Results::missingReason(const std::string& benchmark) const {
    const auto e = errors_.find(benchmark);
    return e == errors_.end() ? "did not run" : e->second;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) results_.add(run);
    ConsoleReporter::ReportRuns(runs);
}

namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Human-readable quantities in the unit the target is stated in.
std::string wordsPerSecond(double v) { return format("%.1f M words/s", v / 1e6); }
std::string nanoseconds(double v) { return v >= 10'000 ? format("%.1f us", v / 1e3) : format("%.0f ns", v); }
std::string microseconds(double v) { return format("%.3f us", v); }
std::string milliseconds(double v) { return format("%.3f ms", v); }
std::string seconds(double v) { return format("%.2f s", v); }
std::string ratio(double v) { return format("%.3f", v); }

struct Row {
    std::string figure;
    std::string value;
    std::string reference;
    std::string ratio;
    std::string target;
    std::string met;  // "yes", "NO" or "n/a"
};

// Builds the rows of one figure from the results; a figure whose benchmarks
// did not run gets one row that says why.
class Table {
public:
    explicit Table(const Results& results) : results_(results) {}

    // Looks up the named counters of one benchmark and, when all are present,
    // adds the row that `make` builds from them.
    void figure(const std::string& figure, const std::string& target, const std::string& benchmark,
                const std::vector<std::string>& counters,
                const std::function<Row(const std::vector<double>&)>& make) {
        std::vector<double> values;
        for (const auto& name : counters) {
            const auto v = results_.counter(benchmark, name);
            if (!v) {
                rows_.push_back({figure, "-", "-", "-", target, "n/a (" + results_.missingReason(benchmark) + ")"});
                return;
            }
            values.push_back(*v);
        }
        Row row = make(values);
        row.figure = figure;
        row.target = target;
        if (row.met.starts_with("NO")) allMet_ = false;
        rows_.push_back(std::move(row));
    }

    // A figure whose value and reference come from two benchmarks.
    void pair(const std::string& figure, const std::string& target, const std::string& valueBenchmark,
              const std::string& valueCounter, const std::string& referenceBenchmark,
              const std::string& referenceCounter, const std::function<Row(double, double)>& make) {
        const auto reference = results_.counter(referenceBenchmark, referenceCounter);
        if (!reference) {
            rows_.push_back({figure, "-", "-", "-", target, "n/a (" + results_.missingReason(referenceBenchmark) + ")"});
            return;
        }
        this->figure(figure, target, valueBenchmark, {valueCounter},
                     [&](const std::vector<double>& v) { return make(v[0], *reference); });
    }

    bool print(std::ostream& out) const {
        const char* heads[] = {"figure", "value", "reference", "ratio", "target", "met"};
        std::size_t width[6] = {};
        for (int i = 0; i < 6; ++i) width[i] = std::string(heads[i]).size();
        for (const auto& r : rows_) {
            const std::string* cells[] = {&r.figure, &r.value, &r.reference, &r.ratio, &r.target, &r.met};
            for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], cells[i]->size());
        }
        auto line = [&](const std::string* cells[6]) {
            for (int i = 0; i < 6; ++i) {
                out << (i ? " | " : "| ") << *cells[i];
                out << std::string(width[i] - cells[i]->size(), ' ');
            }
            out << " |\n";
        };
        std::string headStrings[6];
        const std::string* headCells[6];
        std::string rule[6];
        const std::string* ruleCells[6];
        for (int i = 0; i < 6; ++i) {
            headStrings[i] = heads[i];
            headCells[i] = &headStrings[i];
            rule[i] = std::string(width[i], '-');
            ruleCells[i] = &rule[i];
        }
        line(headCells);
        line(ruleCells);
        for (const auto& r : rows_) {
            const std::string* cells[] = {&r.figure, &r.value, &r.reference, &r.ratio, &r.target, &r.met};
            line(cells);
        }
        return allMet_;
    }

private:
    const Results& results_;
    std::vector<Row> rows_;
    bool allMet_ = true;
};

std::string met(bool ok) { return ok ? "yes" : "NO"; }

}  // namespace

bool printFigures(const Results& results, std::ostream& out) {
    Table t(results);

    t.figure("streaming, 65,536-word reads", ">= 0.8 of the raw exchange", names::kStream,
             {"library_words_per_s", "raw_words_per_s", "ratio", "memcpy_words_per_s", "ceiling_ratio"},
             [](const std::vector<double>& v) {
                 return Row{{}, wordsPerSecond(v[0]),
                            wordsPerSecond(v[1]) + " raw request/answer with splice (memcpy " + wordsPerSecond(v[3]) +
                                ", " + ratio(v[4]) + " of it)",
                            ratio(v[2]), {}, met(v[2] >= 0.8)};
             });

    t.figure("cost of one read, 512 words", "<= 1.05", names::kReadCost, {"library_ns", "direct_ns"},
             [](const std::vector<double>& v) {
                 return Row{{}, nanoseconds(v[0]), nanoseconds(v[1]) + " direct request", ratio(v[0] / v[1]), {},
                            met(v[0] / v[1] <= 1.05)};
             });
    t.figure("one read, 512 words, against the raw exchange", "<= 1.15", names::kReadCost, {"library_ns", "raw_ns", "raw_ratio"},
             [](const std::vector<double>& v) {
                 return Row{{}, nanoseconds(v[0]), nanoseconds(v[1]) + " raw request/answer with send", ratio(v[2]), {},
                            met(v[2] <= 1.15)};
             });

    t.figure("paced acquisition CPU, 16 ch at 1 MS/s", "< 0.10 of one core, no sample lost", names::kPaced,
             {"cpu_s", "wall_s", "words", "expected_words", "overrun"}, [](const std::vector<double>& v) {
                 const double cpu = v[0], wall = v[1], words = v[2], expected = v[3];
                 const bool overrun = v[4] != 0;
                 // Words still in the card's buffer at the end are not lost,
                 // so a shortfall of up to one buffer is allowed.
                 const bool kept = !overrun && words + 65536 >= expected;
                 const bool full = wall >= kFullPacedSeconds;
                 Row row{{}, seconds(cpu) + " CPU", seconds(wall) + " wall", ratio(cpu / wall), {},
                         met(cpu / wall < 0.10 && kept)};
                 if (!kept) row.met += " (samples lost)";
                 if (!full) row.met += " (short run)";
                 return row;
             });

    t.figure("stop latency (median)", "within 5 ms of the drain", names::kStopLatency,
             {"release_ms", "drain_ms"}, [](const std::vector<double>& v) {
                 return Row{{}, milliseconds(v[0]), milliseconds(v[1]) + " drain", ratio(v[0] / v[1]), {},
                            met(std::fabs(v[0] - v[1]) <= 5.0)};
             });

    t.figure("release CPU, 1M-word read outstanding", "< 1 ms CPU", names::kReleaseCpu, {"cpu_ms", "wall_ms"},
             [](const std::vector<double>& v) {
                 return Row{{}, milliseconds(v[0]) + " CPU", milliseconds(v[1]) + " wall", ratio(v[0] / v[1]), {},
                            met(v[0] < 1.0)};
             });

    // The wait's overshoot against a plain busy loop's in the same run: a
    // shared machine's preemption lands on both alike.
    for (const int us : names::kDelays) {
        t.figure("DelayTimeUs(" + std::to_string(us) + ") p99 overshoot",
                 "<= plain loop's + 0.2 us, median within 0.1 us", names::delay(us),
                 {"p99_us", "median_us", "plain_p99_us", "plain_median_us", "requested_us"},
                 [](const std::vector<double>& v) {
                     const double p99 = v[0], med = v[1], plainP99 = v[2], plainMed = v[3], requested = v[4];
                     const double over = p99 - requested, plainOver = plainP99 - requested;
                     return Row{{},
                                microseconds(over) + " (p99 " + microseconds(p99) + ", median " + microseconds(med) + ")",
                                microseconds(plainOver) + " plain loop (median " + microseconds(plainMed) + ")",
                                ratio(plainOver > 0 ? over / plainOver : 0.0), {},
                                met(over <= plainOver + 0.2 && std::fabs(med - plainMed) <= 0.1)};
                 });
    }

    struct LogFigure {
        const char* label;
        const char* one;
        const char* eight;
        double limitNs;
        double eightLimit;  // of the time per call on 8 threads to 1 thread's
    };
    const LogFigure logFigures[] = {
        {"LogError", names::kLogError1, names::kLogError8, 1000, 1.5},
        {"GetLastErrorEx, full log", names::kLookup1, names::kLookup8, 5000, 2.0},
    };
    for (const auto& f : logFigures) {
        const double limit = f.limitNs;
        t.figure(std::string(f.label) + ", 1 thread", "< " + nanoseconds(limit) + " per call", f.one, {"ns_per_call"},
                 [limit](const std::vector<double>& v) {
                     return Row{{}, nanoseconds(v[0]), nanoseconds(limit) + " limit", ratio(v[0] / limit), {},
                                met(v[0] < limit)};
                 });
        const double eightLimit = f.eightLimit;
        t.pair(std::string(f.label) + ", 8 threads", format("<= %.1f of 1 thread", eightLimit), f.eight, "ns_per_call",
               f.one, "ns_per_call", [eightLimit](double v, double ref) {
                   return Row{{}, nanoseconds(v) + " per call, all threads", nanoseconds(ref) + " on 1 thread",
                              ratio(v / ref), {}, met(v / ref <= eightLimit)};
               });
    }

    t.figure("CSV, 16 channels in volts", ">= 0.8 of the table writer", names::kCsv,
             {"tool_rows_per_s", "to_chars_rows_per_s", "table_rows_per_s", "ratio"},
             [](const std::vector<double>& v) {
                 return Row{{}, format("%.2f M rows/s", v[0] / 1e6),
                            format("%.2f M rows/s table writer", v[2] / 1e6) +
                                format(" (to_chars writer %.2f M rows/s)", v[1] / 1e6),
                            ratio(v[3]), {}, met(v[3] >= 0.8)};
             });

    struct SettingsFigure {
        const char* label;
        const char* benchmark;
        double limitMs;
    };
    const SettingsFigure settingsFigures[] = {
        {"SaveParaAD, warm store", names::kSave, 2.0},
        {"LoadParaAD, warm store", names::kLoad, 0.2},
    };
    for (const auto& f : settingsFigures) {
        const double limit = f.limitMs;
        t.figure(f.label, "< " + milliseconds(limit), f.benchmark, {"ms_per_call"}, [limit](const std::vector<double>& v) {
            return Row{{}, milliseconds(v[0]), milliseconds(limit) + " limit", ratio(v[0] / limit), {}, met(v[0] < limit)};
        });
    }

    t.figure("allocations per ReadDeviceAD", "0", names::kAllocations, {"per_read"}, [](const std::vector<double>& v) {
        return Row{{}, format("%.3f", v[0]), "0", "-", {}, met(v[0] == 0.0)};
    });

    // The same card emulated on a USB bus, against libusb used directly.
    t.figure("USB: cost of one read, 512 words", "<= 1.05", names::kUsbReadCost, {"library_ns", "direct_ns"},
             [](const std::vector<double>& v) {
                 return Row{{}, nanoseconds(v[0]), nanoseconds(v[1]) + " libusb bulk transfer", ratio(v[0] / v[1]), {},
                            met(v[0] / v[1] <= 1.05)};
             });
    t.figure("USB: streaming, 65,536-word reads", ">= 0.9 of raw libusb", names::kUsbStream,
             {"library_words_per_s", "raw_words_per_s", "ratio"}, [](const std::vector<double>& v) {
                 return Row{{}, wordsPerSecond(v[0]), wordsPerSecond(v[1]) + " raw libusb reader", ratio(v[2]), {},
                            met(v[2] >= 0.9)};
             });
    t.figure("USB: allocations per ReadDeviceAD", "0", names::kUsbAllocations, {"per_read"},
             [](const std::vector<double>& v) { return Row{{}, format("%.3f", v[0]), "0", "-", {}, met(v[0] == 0.0)}; });

    return t.print(out);
}

}  // namespace tqx::bench
