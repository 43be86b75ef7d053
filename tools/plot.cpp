#include "tools/plot.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "launch/child_process.h"
#include "tools/errors.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

constexpr const char* kScriptName = "plot.gp";
constexpr const char* kDataName = "scans.dat";
constexpr const char* kPictureName = "plot.png";
constexpr const char* kMessagesName = "gnuplot.log";
constexpr const char* kGnuplot = "gnuplot";

// One colour per trace, in scan order, all sixteen told apart at a glance (gnuplot's
// own cycle repeats after eight).
constexpr const char* kTraceColours[16] = {
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
    "#bcbd22", "#17becf", "#000080", "#b8860b", "#006400", "#ff1493", "#000000", "#800000",
};

// An envelope is drawn translucent (gnuplot's #AARRGGBB, 00 opaque), so that
// the last channel does not hide the ones drawn before it.
std::string traceColour(int index, bool envelope) {
    const std::string colour = kTraceColours[index % 16];
    return envelope ? "#60" + colour.substr(1) : colour;
}

// A text as a single-quoted gnuplot string, where only the quote is special.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'') result += '\'';
        if (c != '\n' && c != '\r') result += c;
    }
    return result + "'";
}

// A directory that only this process uses, removed with the object.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string reason;
        path_ = host::makePrivateDirectory("plot", reason);
        if (path_.empty())
            throw ToolError(std::string("cannot create a scratch directory for the plot: ").append(reason));
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void appendNumber(std::string& line, double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    line.append(text, result.ptr);
}

}  // namespace

void requireGnuplot() {
    if (!host::onPath(kGnuplot))
        throw ToolError(std::string("--plot needs gnuplot, which is not installed (")
                            .append(host::gnuplotInstallHint())
                            .append(")"));
}

void plotScans(const PlotData& data, const std::string& title, const std::string& pngPath) {
    if (data.times.empty()) throw ToolError("no whole scan was read, so there is nothing to plot");
    ScratchDirectory scratch;

    // Short acquisitions read better in milliseconds.
    const bool milliseconds = data.times.back() - data.times.front() < 1.0;
    const double timeScale = milliseconds ? 1000.0 : 1.0;
    {
        std::ofstream out(scratch.file(kDataName), std::ios::binary);
        std::string line;
        for (std::size_t row = 0; row < data.times.size(); ++row) {
            line.clear();
            appendNumber(line, data.times[row] * timeScale);
            for (const auto& trace : data.channels) {
                line += ' ';
                appendNumber(line, trace[row]);
            }
            line += '\n';
            out << line;
        }
        if (!out.flush()) throw ToolError("cannot write the plot's data file");
    }
    {
        std::ofstream script(scratch.file(kScriptName), std::ios::binary);
        // pngcairo draws smoother lines; the libgd png terminal stands in
        // where gnuplot was built without cairo.
        script << "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
               << "  set terminal pngcairo size 1200,675 noenhanced font 'Sans,11'\n"
               << "} else {\n"
               << "  set terminal png size 1200,675 noenhanced\n"
               << "}\n"
               << "set output " << quoted(kPictureName) << "\n"
               << "set autoscale xfix\n"
               << "set title " << quoted(data.envelope ? title + " (minimum and maximum per pixel column)" : title)
               << "\n"
               << "set xlabel " << quoted(milliseconds ? "Time (ms)" : "Time (s)") << "\n"
               << "set ylabel " << quoted(data.units.codes ? "Input (code)" : "Input (V)") << "\n"
               << "set grid\n"
               // A trace at full scale (-10 V, code 0) stays inside the frame.
               << "set offsets 0, 0, graph 0.04, graph 0.04\n"
               << "set key outside right top box\n"
               << "plot";
        for (int channel = data.firstChannel; channel <= data.lastChannel; ++channel) {
            const int column = channel - data.firstChannel + 2;
            script << (channel == data.firstChannel ? " " : ", \\\n     ") << quoted(kDataName)
                   << " using 1:" << column << " with lines lw " << (data.envelope ? "1" : "1.5") << " lc rgb "
                   << quoted(traceColour(channel - data.firstChannel, data.envelope)) << " title "
                   << quoted("ch " + std::to_string(channel));
        }
        script << "\n";
        if (!script.flush()) throw ToolError("cannot write the plot's script");
    }

    launch::ChildOptions options;
    options.workingDirectory = scratch.path();
    // gnuplot's remarks (a flat trace's "empty y range") are shown only
    // when it fails.
    options.stderrFile = scratch.file(kMessagesName);
    const int status = launch::runProgram({kGnuplot, kScriptName}, options);
    std::error_code error;
    if (status != 0 || std::filesystem::file_size(scratch.file(kPictureName), error) == 0 || error) {
        std::ifstream messages(scratch.file(kMessagesName));
        std::string text((std::istreambuf_iterator<char>(messages)), std::istreambuf_iterator<char>());
        throw ToolError("gnuplot could not draw the plot (exit status " + std::to_string(status) + ")" +
                        (text.empty() ? "" : ":\n" + text));
    }
    std::filesystem::copy_file(scratch.file(kPictureName), pngPath,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw ToolError("cannot write " + pngPath + ": " + error.message());
}

}  // namespace tqx::tool
