// report.html: one self-contained page of a run that opens from disk with no
// server: the scenario, the result, every frame on a timeline tied to the log,
// the plot of both bays, links to the run's other files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "history.h"
#include "runner.h"

namespace simtool {

struct ReportLink {
    std::string href;  // relative to the page
    std::string label;
};

// Pieces of the pages' JSON: "image", "scenario", "description", "ran" (what
// ran: see what_ran_json) and "lcd" (how to draw the display: size, margin,
// scale, colours) as members without braces; the run's result (null while it
// runs); a log line as [seconds, "text"].
std::string run_header_json(Runner& runner);
std::string result_json(Runner& runner);
std::string log_line_json(const LogLine& line);

// What ran, so two reports can be told apart: the core, the image's path and
// SHA-256 (the host core's image is the tool itself), the tool's version and
// commit, the scenario's path and SHA-256 (null for none), the date the run was
// set up (UTC; SOURCE_DATE_EPOCH, when set, stands in for it, as reproducible
// builds do).
std::string what_ran_json(Runner& runner);
// The SHA-256 of a file, in hex; "" when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// What a report page is drawn from, copied from the run on the board's thread
// so that the page can be built on another.
struct RunRecord {
    std::string header;  // run_header_json
    std::string result;  // result_json
    double time_s = 0;
    std::vector<std::string> pictures;
    std::vector<FrameAt> frames;
    std::vector<LogLine> log;
    std::vector<std::pair<sim::Duration, std::string>> events;
    std::vector<PlotPoint> points;  // already thinned to what the page draws
};
// max_points: the most plot points the page gets (0: all).
RunRecord record_of(Runner& runner, const RunHistory& history, std::size_t max_points);

// The page's data, as JSON: what the live page's first update holds too.
std::string run_json(const RunRecord& record);
std::string run_json(Runner& runner, const RunHistory& history, std::size_t max_points);

// Points [from, to) of a plot, every so many so that at most max_points go (0: all).
std::string plot_json(const std::vector<PlotPoint>& points, std::size_t from, std::size_t to,
                      std::size_t max_points);

std::string report_html(const RunRecord& record, const std::vector<ReportLink>& links);
// A plot of a few thousand points a curve is as fine as the screen shows.
constexpr std::size_t kReportPoints = 4000;

// Finishes the history and writes DIR/report.html, linking the files DIR holds.
void write_report(const std::filesystem::path& dir, Runner& runner, RunHistory& history);

}  // namespace simtool
