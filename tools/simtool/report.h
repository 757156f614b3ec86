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

// Pieces of the pages' JSON: "image", "scenario", "description" and "lcd" (how
// to draw the display: size, margin, scale, colours) as members without braces;
// the run's result (null while it runs); a log line as [seconds, "text"].
std::string run_header_json(Runner& runner);
std::string result_json(Runner& runner);
std::string log_line_json(const LogLine& line);

// The page's data, as JSON: what the live page's first update holds too.
std::string run_json(Runner& runner, const RunHistory& history, std::size_t max_points);

// Points [from, to) of a plot, every so many so that at most max_points go (0: all).
std::string plot_json(const std::vector<PlotPoint>& points, std::size_t from, std::size_t to,
                      std::size_t max_points);

std::string report_html(Runner& runner, const RunHistory& history,
                        const std::vector<ReportLink>& links);

// Finishes the history and writes DIR/report.html, linking the files DIR holds.
void write_report(const std::filesystem::path& dir, Runner& runner, RunHistory& history);

}  // namespace simtool
