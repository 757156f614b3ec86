#include "report.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "png.h"
#include "recorder.h"
#include "web_assets.h"

namespace simtool {

namespace {

void append_number(std::string& out, double value, const char* format) {
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

std::string colour(sim::Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

void replace_once(std::string& page, std::string_view mark, std::string_view with) {
    const std::size_t at = page.find(mark);
    if (at == std::string::npos) throw std::logic_error("report.html lacks " + std::string(mark));
    page.replace(at, mark.size(), with);
}

}  // namespace

std::string run_header_json(Runner& runner) {
    std::string out = "\"image\":" + json_string(runner.image().name);
    out += ",\"scenario\":" +
           json_string(std::filesystem::path(runner.scenario().file).filename().string());
    out += ",\"description\":" + json_string(runner.scenario().description);
    out += ",\"lcd\":";
    if (runner.image().has_display()) {
        out += "{\"width\":" + std::to_string(ImageProfile::Display::kWidth) +
               ",\"height\":" + std::to_string(ImageProfile::Display::kHeight) +
               ",\"margin\":" + std::to_string(sim::kLcdMarginPixels) +
               ",\"scale\":" + std::to_string(runner.scenario().screen_scale) + ",\"glass\":\"" +
               colour(sim::kLcdGlass) + "\",\"unlit\":\"" + colour(sim::kLcdUnlit) +
               "\",\"lit\":\"" + colour(sim::kLcdLit) + "\"}";
    } else {
        out += "null";
    }
    return out;
}

std::string result_json(Runner& runner) {
    if (!runner.finished()) return "null";
    return std::string("{\"ok\":") + (runner.result().ok ? "true" : "false") +
           ",\"reason\":" + json_string(runner.result().reason) + "}";
}

std::string log_line_json(const LogLine& line) {
    std::string out = "[";
    append_number(out, sim::seconds(line.start), "%.6f");
    return out + "," + json_string(printable(line.text)) + "]";
}

std::string run_json(Runner& runner, const RunHistory& history, std::size_t max_points) {
    std::string out = "{";
    out += run_header_json(runner);
    out += ",\"time_s\":";
    append_number(out, sim::seconds(runner.now()), "%.6f");
    out += ",\"result\":" + result_json(runner);
    out += ",\"pictures\":[";
    for (std::size_t i = 0; i < history.pictures().size(); ++i)
        out += (i ? ",\"" : "\"") + base64(history.pictures()[i]) + "\"";
    out += "],\"frames\":[";
    for (std::size_t i = 0; i < history.frames().size(); ++i) {
        out += i ? ",[" : "[";
        append_number(out, sim::seconds(history.frames()[i].t), "%.6f");
        out += ',';
        out += std::to_string(history.frames()[i].picture);
        out += ']';
    }
    out += "],\"log\":[";
    const auto& log = runner.log();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i) out += ',';
        out += log_line_json(log[i]);
    }
    out += "],\"events\":[";
    for (std::size_t i = 0; i < history.events().size(); ++i) {
        out += i ? ",[" : "[";
        append_number(out, sim::seconds(history.events()[i].first), "%.6f");
        out += ',';
        out += json_string(history.events()[i].second);
        out += ']';
    }
    out += "],\"plot\":" + plot_json(history.points(), 0, history.points().size(), max_points);
    return out + "}";
}

std::string plot_json(const std::vector<PlotPoint>& points, std::size_t from, std::size_t to,
                      std::size_t max_points) {
    std::string out = "[";
    const std::size_t n = to > from ? to - from : 0;
    const std::size_t step =
        max_points == 0 || n <= max_points ? 1 : (n + max_points - 1) / max_points;
    bool first = true;
    for (std::size_t i = from; i < to; i += step) {
        // The last point always goes, so the curve reaches the present.
        const PlotPoint& p = points[i + step >= to ? to - 1 : i];
        out += first ? "[" : ",[";
        first = false;
        append_number(out, p.t, "%.6f");
        for (int bay = 0; bay < 2; ++bay) {
            if (p.occupied[bay]) {
                append_number(out += ",", p.volts[bay], "%.4f");
                append_number(out += ",", p.milliamps[bay], "%.1f");
            } else {
                out += ",null,null";
            }
        }
        out += "]";
    }
    return out + "]";
}

std::string report_html(Runner& runner, const RunHistory& history,
                        const std::vector<ReportLink>& links) {
    std::string page(web_asset("report.html"));
    std::string link_json = "[";
    for (std::size_t i = 0; i < links.size(); ++i)
        link_json +=
            (i ? ",[" : "[") + json_string(links[i].href) + "," + json_string(links[i].label) + "]";
    link_json += "]";
    // A plot of a few thousand points a curve is as fine as the screen shows.
    std::string data = run_json(runner, history, 4000);
    data.insert(data.size() - 1, ",\"links\":" + link_json);
    replace_once(page, "/*STYLE*/", web_asset("style.css"));
    replace_once(page, "/*LCD_JS*/", web_asset("lcd.js"));
    replace_once(page, "/*REPORT_JS*/", web_asset("report.js"));
    replace_once(page, "{/*RUN*/}", data);
    return page;
}

}  // namespace simtool

namespace simtool {

void write_report(const std::filesystem::path& dir, Runner& runner, RunHistory& history) {
    namespace fs = std::filesystem;
    history.finish();
    static const std::vector<ReportLink> kFiles{
        {"serial.log", "serial log"},         {"serial.bin", "raw serial bytes"},
        {"trace.csv", "trace of both bays"},  {"charge.png", "plot (gnuplot)"},
        {"pins.vcd", "pins (VCD)"},           {"events.log", "events"},
        {"screen-final.png", "final screen"}, {"screen-final.txt", "final screen as text"},
        {"screens/", "every frame (PNG)"},    {"result.txt", "result"},
    };
    std::vector<ReportLink> links;
    std::error_code ec;
    for (const auto& link : kFiles)
        if (fs::exists(dir / link.href, ec)) links.push_back(link);
    const fs::path path = dir / "report.html";
    std::ofstream out(path, std::ios::binary);
    out << report_html(runner, history, links);
    if (!out) throw std::runtime_error(path.string() + ": write failed");
}

}  // namespace simtool
