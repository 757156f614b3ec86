// The sweep's summary page (one self-contained file, as report.html) and the
// scenarios of its worst cells, made from the CSV text alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "recorder.h"
#include "sweep.h"

namespace simtool {

namespace fs = std::filesystem;

namespace {

using Row = std::map<std::string, std::string>;

// Splits one CSV line, honouring quotes: a,"b,""c""",d gives the three fields a, then b,"c" and
// then d. An empty line gives one empty field. A field cannot span lines, because parse_rows cuts
// the text at line ends first.
std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote; the extra step skips the
            // second, which would otherwise close the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no comma after it, so it is added here, even when empty.
    out.push_back(field);
    return out;
}

// Keys each row by the header's column names, so the code below does not depend on column order. A
// line with too few fields lacks the last keys, and r.at on one of those throws.
std::vector<Row> parse_rows(const std::string& csv) {
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    const auto columns = split_csv(line);
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto fields = split_csv(line);
        Row row;
        for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i)
            row[columns[i]] = fields[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// A missing column and an empty field both give the fallback. The default, NaN, makes scatter
// leave the row out. Text that does not start with a number makes std::stod throw.
double num(const Row& r, const std::string& key, double otherwise = NAN) {
    const auto it = r.find(key);
    if (it == r.end() || it->second.empty()) return otherwise;
    return std::stod(it->second);
}

// Single quotes pass unchanged, so attributes filled with escaped text must be written in double
// quotes.
std::string escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The format must take exactly one double. Text over 47 characters is cut off.
std::string fmt(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Keyed by the CSV's mode names. Being a map, it also puts the page's colour key in alphabetical
// order.
const std::map<std::string, std::string> kModeColour{{"standard", "#1f77b4"},
                                                     {"fast", "#d62728"},
                                                     {"discharge", "#2ca02c"},
                                                     {"resistance", "#9467bd"}};

bool charging(const Row& r) { return r.at("mode") == "standard" || r.at("mode") == "fast"; }

// The charge current of the mode, mA, for the rate axis.
double rate_of(const Row& r) {
    // At the assumed 1800 mAh a standard charge gives 180 / 1800 = 0.1 and a fast one 720 / 1800 =
    // 0.4. Any mode but fast counts as 180 mA, so this is meant for rows that pass charging.
    const double capacity = num(r, "capacity_mAh", 1800);
    const double current = r.at("mode") == "fast" ? 720 : 180;
    return current / capacity;
}

std::string tooltip(const Row& r) {
    std::string t = "cell " + r.at("cell") + ": " + r.at("mode") + ", bay " + r.at("bay");
    for (const char* k : {"capacity_mAh", "internal_resistance_mohm", "contact_resistance_mohm",
                          "state_of_charge", "ambient_c"}) {
        // Which parameters have a column depends on the sweep, so these are looked up with care;
        // the fields read with at() below must be present in every row.
        if (r.count(k) && !r.at(k).empty()) t += std::string("\n") + k + " " + r.at(k);
    }
    t += "\nend: " + r.at("end_reason") + " after " + r.at("time_to_end_s") + " s";
    t += "\ncharge in/capacity " + r.at("charge_in_per_capacity") + ", peak " +
         r.at("peak_temperature_c") + " C";
    return t;
}

// A scatter plot of the rows for which y is a number, each point a link to its cell.
std::string scatter(const std::vector<Row>& rows, const std::string& title,
                    const std::string& x_label, const std::string& y_label,
                    const std::function<double(const Row&)>& x,
                    const std::function<double(const Row&)>& y, bool log_x, bool diagonal = false) {
    // The margins leave a plot area 460 - 56 - 12 = 392 wide and 300 - 24 - 40 = 236 high.
    const double w = 460, h = 300, left = 56, bottom = 40, top = 24, right = 12;
    std::vector<std::pair<double, double>> points;
    std::vector<const Row*> which;
    for (const auto& r : rows) {
        const double px = x(r), py = y(r);
        // NaN marks a value the cell does not have. A logarithmic axis also drops zero and below,
        // for which log10 gives no finite number.
        if (std::isfinite(px) && std::isfinite(py) && (!log_x || px > 0)) {
            points.emplace_back(log_x ? std::log10(px) : px, py);
            // Grows in step with points, so index i names the same cell in both. The pointers
            // refer into the caller's rows.
            which.push_back(&r);
        }
    }
    std::ostringstream s;
    s << "<figure><svg viewBox=\"0 0 " << w << " " << h << "\" width=\"" << w << "\" height=\"" << h
      << "\" role=\"img\"><title>" << escape(title) << "</title>";
    s << "<text x=\"" << w / 2 << "\" y=\"16\" text-anchor=\"middle\" class=\"t\">" << escape(title)
      << "</text>";
    // Everything after this needs at least one point, as the ranges start from points[0].
    if (points.empty()) {
        s << "<text x=\"" << w / 2 << "\" y=\"" << h / 2
          << "\" text-anchor=\"middle\">no cells</text></svg></figure>";
        return s.str();
    }
    double x0 = points[0].first, x1 = x0, y0 = points[0].second, y1 = y0;
    for (const auto& [px, py] : points) {
        x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
    }
    // Both axes take the joint range, so that equal values lie on a straight line across the
    // frame.
    if (diagonal) x0 = y0 = std::min(x0, y0), x1 = y1 = std::max(x1, y1);
    // One cell, or cells that all share a value, would give a range of zero and a division by it
    // in sx and sy: 1800 alone becomes 1799 to 1801.
    if (x1 - x0 < 1e-9) x0 -= 1, x1 += 1;
    if (y1 - y0 < 1e-9) y0 -= 1, y1 += 1;
    const double pad_x = (x1 - x0) * 0.04, pad_y = (y1 - y0) * 0.06;
    x0 -= pad_x, x1 += pad_x, y0 -= pad_y, y1 += pad_y;
    const auto sx = [&](double v) { return left + (v - x0) / (x1 - x0) * (w - left - right); };
    // SVG's y grows downwards, so the value is subtracted: y0 lands at 300 - 40 = 260 and y1 at
    // the top margin, 24.
    const auto sy = [&](double v) {
        return h - bottom - (v - y0) / (y1 - y0) * (h - bottom - top);
    };
    s << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << w - left - right
      << "\" height=\"" << h - top - bottom << "\" class=\"frame\"/>";
    for (int i = 0; i <= 4; ++i) {
        // Five evenly spaced marks. On a logarithmic axis the positions are exponents, so the
        // label turns them back: 3 is shown as 1000.
        const double vx = x0 + (x1 - x0) * i / 4, vy = y0 + (y1 - y0) * i / 4;
        s << "<text x=\"" << sx(vx) << "\" y=\"" << h - bottom + 14 << "\" text-anchor=\"middle\">"
          << fmt("%.3g", log_x ? std::pow(10, vx) : vx) << "</text>";
        s << "<text x=\"" << left - 4 << "\" y=\"" << sy(vy) + 4 << "\" text-anchor=\"end\">"
          << fmt("%.3g", vy) << "</text>";
    }
    s << "<text x=\"" << (left + w - right) / 2 << "\" y=\"" << h - 6
      << "\" text-anchor=\"middle\">" << escape(x_label) << "</text>";
    // After the turn by -90 degrees the text's x axis runs up the page, so the middle of the frame
    // lies at a negative x: -(24 + 300 - 40) / 2 = -142.
    s << "<text transform=\"rotate(-90)\" x=\"" << -(top + h - bottom) / 2 << "\" y=\"12\" "
      << "text-anchor=\"middle\">" << escape(y_label) << "</text>";
    // Draws y = x by using the x range's ends as y values too. The y axis has the wider padding
    // (6% against 4%), so both ends stay inside the frame.
    if (diagonal)
        s << "<line x1=\"" << sx(x0) << "\" y1=\"" << sy(x0) << "\" x2=\"" << sx(x1) << "\" y2=\""
          << sy(x1) << "\" class=\"diag\"/>";
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Row& r = *which[i];
        // A mode without a colour of its own is drawn grey instead of throwing.
        const auto colour = kModeColour.count(r.at("mode")) ? kModeColour.at(r.at("mode")) : "#555";
        s << "<a href=\"" << escape(r.at("scenario")) << "\"><circle cx=\""
          << fmt("%.1f", sx(points[i].first)) << "\" cy=\"" << fmt("%.1f", sy(points[i].second))
          << "\" r=\"3\" fill=\"" << colour << "\"><title>" << escape(tooltip(r))
          << "</title></circle></a>";
    }
    s << "</svg></figure>";
    return s.str();
}

// One ranking of the page's last table: applies picks the rows that take part, badness orders
// them.
struct Worst {
    std::string kind;         // file name part
    std::string description;  // for the page
    std::function<bool(const Row&)> applies;
    std::function<double(const Row&)> badness;  // larger is worse
};

// The order here is the order on the page. Where less is worse the value is negated: a stored
// charge of 0.2 ranks as -0.2, ahead of 0.9 as -0.9. Kinds that only collect cases use the negated
// cell number, so the lowest numbers come first.
const std::vector<Worst>& worst_kinds() {
    static const std::vector<Worst> kinds{
        {"overcharged", "most charge put in against capacity",
         [](const Row& r) { return charging(r); },
         [](const Row& r) { return num(r, "charge_in_per_capacity", 0); }},
        {"hottest", "highest peak temperature", [](const Row&) { return true; },
         [](const Row& r) { return num(r, "peak_temperature_c", 0); }},
        {"stopped-early", "least charge stored at the end of a charge",
         [](const Row& r) { return charging(r) && r.at("end_reason") != "refused"; },
         [](const Row& r) { return -num(r, "stored_soc", 1); }},
        {"refused", "refused cells", [](const Row& r) { return r.at("end_reason") == "refused"; },
         [](const Row& r) { return -num(r, "cell", 0); }},
        {"resistance-error", "measured resistance farthest from the true one",
         [](const Row& r) { return std::isfinite(num(r, "resistance_measured_mohm")); },
         [](const Row& r) {
             return std::abs(num(r, "resistance_measured_mohm") - num(r, "resistance_true_mohm"));
         }},
        {"false-take-off", "logged as taken off though still in the bay",
         [](const Row& r) { return r.at("false_take_off") == "1"; },
         [](const Row& r) { return -num(r, "cell", 0); }},
    };
    return kinds;
}

// With the six kinds above, the table has at most 18 rows.
constexpr std::size_t kWorstPerKind = 3;

// A failed open leaves the stream in its fail state and the write then does nothing, so the single
// check afterwards covers both.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw OutputError("cannot write " + path.string());
}

}  // namespace

// Parses the CSV once, then builds the page in memory from top to bottom: end reasons, plots,
// worst cells. The spec supplies the heading, the expected number of cells and the scenarios, so
// it must be the one the CSV was made from.
void write_summary(const SweepSpec& spec, const std::string& csv, const fs::path& out) {
    const std::vector<Row> rows = parse_rows(csv);
    std::ostringstream html;
    html
        << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>sweep: "
        << escape(spec.file) << "</title><style>"
        << "body{font:14px sans-serif;margin:1.5em;max-width:1000px}table{border-collapse:collapse;"
           "margin:.5em 0}td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}"
           "th{background:#eee}td.l,th.l{text-align:left}figure{display:inline-block;margin:4px}"
           "svg text{font:11px sans-serif}svg .t{font-weight:bold}.frame{fill:none;stroke:#999}"
           ".diag{stroke:#aaa;stroke-dasharray:4}.key span{display:inline-block;width:10px;"
           "height:10px;margin:0 4px 0 12px}"
        << "</style></head><body>\n";
    html << "<h1>Sweep " << escape(spec.file) << "</h1>\n<p>" << escape(spec.description)
         << "</p>\n";
    html
        << "<p>" << rows.size() << " of " << spec.total_cells() << " cells, seed " << spec.seed
        << ". Every point links to its cell's scenario: <code>cellkeeper-sim run cells/cell-N.toml "
           "--out DIR</code> gives that run's every output.</p>\n";
    html << "<p class=\"key\">";
    for (const auto& [mode, colour] : kModeColour)
        html << "<span style=\"background:" << colour << "\"></span>" << mode;
    html << "</p>\n";

    // End reasons per mode.
    std::set<std::string> reasons;
    std::map<std::string, std::map<std::string, int>> table;
    std::map<std::string, int> per_mode;
    for (const auto& r : rows) {
        reasons.insert(r.at("end_reason"));
        ++table[r.at("mode")][r.at("end_reason")];
        ++per_mode[r.at("mode")];
    }
    html << "<h2>End reasons</h2>\n<table><tr><th class=\"l\">mode</th>";
    for (const auto& reason : reasons) html << "<th>" << escape(reason) << "</th>";
    html << "<th>cells</th><th>false take-off</th></tr>\n";
    for (const auto& [mode, counts] : table) {
        int take_off = 0;
        for (const auto& r : rows)
            if (r.at("mode") == mode && r.at("false_take_off") == "1") ++take_off;
        html << "<tr><td class=\"l\">" << escape(mode) << "</td>";
        for (const auto& reason : reasons) {
            const auto it = counts.find(reason);
            // A reason this mode never ended with shows as 0.
            html << "<td>" << (it == counts.end() ? 0 : it->second) << "</td>";
        }
        html << "<td>" << per_mode[mode] << "</td><td>" << take_off << "</td></tr>\n";
    }
    html << "</table>\n";

    // Rows of the charging modes alone; the plots of charge put in and of charge rate make no
    // sense for the others.
    std::vector<Row> charges;
    for (const auto& r : rows)
        if (charging(r)) charges.push_back(r);
    html << "<h2>Charge, heat and resistance</h2>\n";
    html << scatter(
        charges, "charge put in against capacity", "capacity, mAh", "charge in / capacity",
        [](const Row& r) { return num(r, "capacity_mAh", 1800); },
        [](const Row& r) { return num(r, "charge_in_per_capacity"); }, false);
    html << scatter(
        rows, "peak temperature against capacity", "capacity, mAh", "peak temperature, C",
        [](const Row& r) { return num(r, "capacity_mAh", 1800); },
        [](const Row& r) { return num(r, "peak_temperature_c"); }, false);
    html << scatter(
        charges, "peak temperature against charge rate", "charge current / capacity, 1/h",
        "peak temperature, C", rate_of, [](const Row& r) { return num(r, "peak_temperature_c"); },
        true);
    // Cells without a measured resistance have NaN for y and drop out. Distance from the diagonal
    // is the measuring error.
    html << scatter(
        rows, "measured against true resistance", "true (internal + contacts), mOhm",
        "measured, mOhm", [](const Row& r) { return num(r, "resistance_true_mohm"); },
        [](const Row& r) { return num(r, "resistance_measured_mohm"); }, false, true);

    // The worst cells of each kind, and their scenarios.
    fs::create_directories(out / "worst");
    html << "\n<h2>Worst cells</h2>\n<p>Their scenarios are in <code>worst/</code>.</p>\n<table>"
         << "<tr><th class=\"l\">kind</th><th>cell</th><th class=\"l\">mode</th><th>bay</th>"
            "<th>capacity mAh</th><th>end</th><th>time s</th><th>in/capacity</th><th>stored</th>"
            "<th>peak C</th><th>R meas/true mOhm</th></tr>\n";
    for (const Worst& kind : worst_kinds()) {
        std::vector<const Row*> candidates;
        for (const auto& r : rows)
            if (kind.applies(r)) candidates.push_back(&r);
        // A stable sort leaves equally bad cells in the CSV's order, so the same CSV picks the
        // same cells every time.
        std::stable_sort(candidates.begin(), candidates.end(), [&](const Row* a, const Row* b) {
            return kind.badness(*a) > kind.badness(*b);
        });
        if (candidates.size() > kWorstPerKind) candidates.resize(kWorstPerKind);
        for (const Row* r : candidates) {
            const int index = std::stoi(r->at("cell"));
            // The kind is part of the name, as in hottest-cell-12.toml, so a cell that ranks in
            // several kinds gets a file for each.
            const std::string name = kind.kind + "-cell-" + std::to_string(index) + ".toml";
            // The CSV holds no scenario text, so it is drawn anew from the spec and the index.
            write_text(out / "worst" / name, sweep_cell(spec, index).scenario);
            html << "<tr><td class=\"l\">" << escape(kind.description)
                 << "</td><td><a href=\"worst/" << escape(name) << "\">" << index
                 << "</a></td><td class=\"l\">" << escape(r->at("mode")) << "</td><td>"
                 << escape(r->at("bay")) << "</td><td>"
                 << escape(r->count("capacity_mAh") ? r->at("capacity_mAh") : "") << "</td><td>"
                 << escape(r->at("end_reason")) << "</td><td>" << escape(r->at("time_to_end_s"))
                 << "</td><td>" << escape(r->at("charge_in_per_capacity")) << "</td><td>"
                 << escape(r->at("stored_soc")) << "</td><td>"
                 << escape(r->at("peak_temperature_c")) << "</td><td>"
                 << escape(r->at("resistance_measured_mohm")) << " / "
                 << escape(r->at("resistance_true_mohm")) << "</td></tr>\n";
        }
    }
    html << "</table>\n</body></html>\n";
    // Written last, after the files in worst/ that it links to; if one of those fails, no new page
    // is written.
    write_text(out / "sweep.html", html.str());
}

}  // namespace simtool
