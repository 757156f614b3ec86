/*
 * Turns a run into JSON and into the self-contained report page. record_of copies what the page
 * needs out of the runner and its history, run_json writes that copy as one JSON object, and
 * report_html pastes the object, the style sheet and the scripts into the page template.
 * write_report chains these steps for a finished run and adds links to the files it finds beside
 * the page. The JSON is built by appending text, so some functions rely on how another one begins
 * or ends its output. The only mutable state that outlives a call is the table of known hashes in
 * file_sha256, guarded by a mutex.
 */
#include "report.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "build_info.h"
#include "png.h"
#include "recorder.h"
#include "web_assets.h"

namespace simtool {

namespace {

// snprintf stops at the size of the buffer, so a number longer than 39 characters would be cut
// short rather than written past the end.
void append_number(std::string& out, double value, const char* format) {
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// Seven characters and the closing NUL fill the eight bytes exactly, for channels of 0 to 255:
// 255, 0, 16 gives "#ff0010".
std::string colour(sim::Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Replaces the first occurrence only, searching from the start of the page, so text pasted by an
// earlier call is searched too. A missing mark means the template and this code disagree, which no
// input of the user can cause, hence logic_error.
void replace_once(std::string& page, std::string_view mark, std::string_view with) {
    const std::size_t at = page.find(mark);
    if (at == std::string::npos) throw std::logic_error("report.html lacks " + std::string(mark));
    page.replace(at, mark.size(), with);
}

}  // namespace

// The mutex is held for the lookup and for the store, not while the file is read, so a large file
// does not hold up other threads. Two threads may then hash the same file at once, and both store
// the same text. A failure returns "" without being stored, so the next call tries again.
std::string file_sha256(const std::filesystem::path& path) {
    // The tool itself is hashed for every report of a session: once is enough,
    // as long as the file stays the same.
    static std::mutex mutex;
    // The modification time is part of the key: a file written again under the same path is hashed
    // afresh, and its older entry stays in the table.
    static std::map<std::pair<std::string, std::filesystem::file_time_type>, std::string> known;
    std::error_code ec;
    const auto key = std::make_pair(path.string(), std::filesystem::last_write_time(path, ec));
    if (ec) return "";
    {
        std::lock_guard lock(mutex);
        if (const auto it = known.find(key); it != known.end()) return it->second;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and ends the loop, but gcount still tells how many
    // bytes it brought. A file of 100000 bytes is hashed as 65536 and then 34464.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file sets the eof and fail bits as a matter of course, so only bad()
    // tells a real read error from a normal end.
    if (in.bad()) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    // Two digits for each byte, with a leading zero where needed (10 becomes "0a"), so the 32
    // bytes of a SHA-256 always give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    std::lock_guard lock(mutex);
    known[key] = hex;
    return hex;
}

std::string what_ran_json(Runner& runner) {
    namespace fs = std::filesystem;
    // With an error code the filesystem calls below do not throw. A path that cannot be resolved
    // comes back empty, and file_sha256 then gives "", so the report is still made.
    std::error_code ec;
    const std::string& elf = runner.board().options().image;
    const bool arm = !elf.empty();
    // The host core runs the compile linked into this very program.
    const fs::path image =
        arm ? fs::weakly_canonical(elf, ec) : fs::read_symlink("/proc/self/exe", ec);
    std::string out = "{\"core\":";
    out += json_string(arm ? "ARM core (the shipped ELF on an emulated Cortex-M3)"
                           : "host core (the firmware compiled into the tool)");
    out += std::string(",\"arm\":") + (arm ? "true" : "false");
    out += ",\"image_path\":" + json_string(image.string());
    out += ",\"image_sha256\":" + json_string(file_sha256(image));
    out += ",\"tool\":" + json_string(runner.image().name + "-sim " + kToolVersion);
    out += ",\"commit\":" + json_string(kToolCommit);
    const std::string& file = runner.scenario().file;
    // A scenario that was not read from a regular file has nothing to hash, so both members are
    // null instead of empty strings.
    if (file.empty() || !fs::is_regular_file(file, ec)) {
        out += ",\"scenario_path\":null,\"scenario_sha256\":null";
    } else {
        out += ",\"scenario_path\":" + json_string(fs::weakly_canonical(file, ec).string());
        out += ",\"scenario_sha256\":" + json_string(file_sha256(file));
    }
    std::time_t when = std::chrono::system_clock::to_time_t(runner.began());
    // An empty variable counts as unset. Otherwise its seconds replace the run's own time: 86400
    // gives "1970-01-02 00:00:00 UTC".
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0')
        when = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    std::tm utc{};
    gmtime_r(&when, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
    out += ",\"date\":" + json_string(date);
    return out + "}";
}

std::string run_header_json(Runner& runner) {
    std::string out = "\"image\":" + json_string(runner.image().name);
    // Only the file's name goes here; the full path is among the members of "ran".
    out += ",\"scenario\":" +
           json_string(std::filesystem::path(runner.scenario().file).filename().string());
    out += ",\"description\":" + json_string(runner.scenario().description);
    out += ",\"ran\":" + what_ran_json(runner);
    out += ",\"lcd\":";
    // An image without a display gets null, not an object with zero sizes.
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

RunRecord record_of(Runner& runner, const RunHistory& history, std::size_t max_points) {
    RunRecord r;
    r.header = run_header_json(runner);
    r.result = result_json(runner);
    r.time_s = sim::seconds(runner.now());
    r.pictures = history.pictures();
    r.frames = history.frames();
    r.log = runner.log();
    r.events = history.events();
    // As plot_json picks them: every so many, the last one always.
    const auto& points = history.points();
    const std::size_t n = points.size();
    // The division rounds up, so the count never exceeds max_points: 10000 points with a limit of
    // 4000 give a step of 3 and 3334 points, where rounding down would give a step of 2 and 5000
    // points.
    const std::size_t step =
        max_points == 0 || n <= max_points ? 1 : (n + max_points - 1) / max_points;
    // The index of the final round is moved to n - 1, which replaces a point instead of adding
    // one. With 10001 points and a step of 3, the final round is at 9999 and takes point 10000.
    for (std::size_t i = 0; i < n; i += step) r.points.push_back(points[i + step >= n ? n - 1 : i]);
    return r;
}

// The result must end with the object's closing brace, because report_html inserts another member
// just before it.
std::string run_json(const RunRecord& record) {
    std::string out = "{";
    out += record.header;
    out += ",\"time_s\":";
    append_number(out, record.time_s, "%.6f");
    out += ",\"result\":" + record.result;
    out += ",\"pictures\":[";
    // Base64 text holds no quote or backslash, so it can stand between quotes without escaping.
    for (std::size_t i = 0; i < record.pictures.size(); ++i)
        out += (i ? ",\"" : "\"") + base64(record.pictures[i]) + "\"";
    out += "],\"frames\":[";
    for (std::size_t i = 0; i < record.frames.size(); ++i) {
        out += i ? ",[" : "[";
        append_number(out, sim::seconds(record.frames[i].t), "%.6f");
        out += ',';
        out += std::to_string(record.frames[i].picture);
        out += ']';
    }
    out += "],\"log\":[";
    for (std::size_t i = 0; i < record.log.size(); ++i) {
        if (i) out += ',';
        out += log_line_json(record.log[i]);
    }
    out += "],\"events\":[";
    for (std::size_t i = 0; i < record.events.size(); ++i) {
        out += i ? ",[" : "[";
        append_number(out, sim::seconds(record.events[i].first), "%.6f");
        out += ',';
        out += json_string(record.events[i].second);
        out += ']';
    }
    // The record's points were thinned by record_of, so the limit of 0 passes them all on.
    out += "],\"plot\":" + plot_json(record.points, 0, record.points.size(), 0);
    return out + "}";
}

std::string run_json(Runner& runner, const RunHistory& history, std::size_t max_points) {
    return run_json(record_of(runner, history, max_points));
}

// Each point becomes [time, volts, milliamps, volts, milliamps], bay 0 first. An empty bay still
// fills its two places with nulls, so the positions hold: 12 s with 3.7 V and 500 mA in bay 0
// alone gives [12.000000,3.7000,500.0,null,null]. The caller must keep to within the size of
// points.
std::string plot_json(const std::vector<PlotPoint>& points, std::size_t from, std::size_t to,
                      std::size_t max_points) {
    std::string out = "[";
    // The sizes are unsigned, so an empty or reversed range has to be caught before the
    // subtraction; it yields "[]".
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
                // The += inside the call returns the string itself, so the comma is in place
                // before the number is appended.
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

std::string report_html(const RunRecord& record, const std::vector<ReportLink>& links) {
    std::string page(web_asset("report.html"));
    std::string link_json = "[";
    for (std::size_t i = 0; i < links.size(); ++i)
        link_json +=
            (i ? ",[" : "[") + json_string(links[i].href) + "," + json_string(links[i].label) + "]";
    link_json += "]";
    std::string data = run_json(record);
    // The last character of data is the closing brace; the links go in front of it and become one
    // more member of the same object.
    data.insert(data.size() - 1, ",\"links\":" + link_json);
    // The run's data goes in last. Each search takes the first match on the page, so if the data
    // came earlier, a log line that happened to contain a mark could be replaced in place of the
    // template's own.
    replace_once(page, "/*STYLE*/", web_asset("style.css"));
    replace_once(page, "/*LCD_JS*/", web_asset("lcd.js"));
    replace_once(page, "/*REPORT_JS*/", web_asset("report.js"));
    // The braces belong to the mark and go with it, since the data brings its own.
    replace_once(page, "{/*RUN*/}", data);
    return page;
}

}  // namespace simtool

namespace simtool {

void write_report(const std::filesystem::path& dir, Runner& runner, RunHistory& history) {
    namespace fs = std::filesystem;
    // Has to come before record_of, which copies the pictures, frames, events and points out of
    // the history.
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
    // Only files already in the directory are linked, so the run's other outputs must be written
    // before this call. A file whose state cannot be read counts as absent.
    for (const auto& link : kFiles)
        if (fs::exists(dir / link.href, ec)) links.push_back(link);
    const fs::path path = dir / "report.html";
    std::ofstream out(path, std::ios::binary);
    out << report_html(record_of(runner, history, kReportPoints), links);
    if (!out) throw std::runtime_error(path.string() + ": write failed");
}

}  // namespace simtool
