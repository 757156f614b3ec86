// pins.vcd read back by a parser of its own (nothing of the writer's): the red
// LED of bay 0 (PB2, lit low) does what the trace's LED mode says, edge by edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "simtool/cellkeeper_image.h"
#include "simtool/recorder.h"
#include "simtool/runner.h"
#include "simtool/scenario.h"

namespace {

namespace fs = std::filesystem;

struct Edge {
    double t;  // seconds
    char level;
};

// The changes of one 1-bit signal, from the VCD's text.
std::vector<Edge> vcd_signal(const std::string& path, const std::string& name,
                             std::string* timescale) {
    std::ifstream in(path);
    std::string word, id;
    std::map<std::string, std::string> names;
    // Header: $var <kind> <width> <id> <name> $end
    while (in >> word && word != "$enddefinitions") {
        if (word == "$timescale") {
            in >> *timescale;
        } else if (word == "$var") {
            std::string kind, width, var_id, var_name;
            in >> kind >> width >> var_id >> var_name;
            names[var_id] = var_name;
            if (var_name == name) id = var_id;
        }
    }
    std::vector<Edge> edges;
    double t = 0;
    double last_t = -1;
    while (in >> word) {
        if (word[0] == '#') {
            t = std::stod(word.substr(1)) * 1e-9;
            EXPECT_GT(t, last_t) << "time stamps must rise";
            last_t = t;
        } else if ((word[0] == '0' || word[0] == '1' || word[0] == 'z') && word.substr(1) == id) {
            edges.push_back({t, word[0]});
        } else if (word[0] == 'b' || word[0] == 'r') {
            in >> word;  // the vector's identifier
        }
    }
    return edges;
}

struct TraceRow {
    double t;
    int led;
};

std::vector<TraceRow> led_modes(const fs::path& trace, int bay) {
    std::ifstream in(trace);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::stringstream h(line);
    for (std::string cell; std::getline(h, cell, ',');) header.push_back(cell);
    const auto column = std::find(header.begin(), header.end(), "led_mode") - header.begin();
    std::vector<TraceRow> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
        if (std::stoi(cells[1]) == bay)
            rows.push_back({std::stod(cells[0]), std::stoi(cells.at(column))});
    }
    return rows;
}

TEST(Vcd, RedLedEdgesFollowTheTracedLedMode) {
    // A cell charging in bay 0 for a few seconds, then ESC: AllOff, RedFlash10HZ, AllOff.
    const auto scenario = simtool::parse_scenario(R"(
[bay0.cell]
state_of_charge = 0.5
[[event]]
at = "1 s"
key = "ENTER"
[[event]]
after = "100 ms"
key = "DOWN"
[[event]]
after = "100 ms"
key = "ENTER"
[[event]]
after = "100 ms"
key = "ENTER"
[[event]]
when_log = "Battery 0 is rechargeable"
within = "10 s"
key = "UP"
[[event]]
after = "4 s"
key = "ESC"
[[event]]
after = "2 s"
end = true
)",
                                                  "led.toml");
    // (UP does nothing on the charge screen: it only marks the charge's start.)
    const auto image = simtool::cellkeeper_profile();
    const fs::path out = fs::temp_directory_path() / ("simtool-vcd-" + std::to_string(getpid()));
    simtool::Runner runner(scenario, image);
    {
        simtool::RecorderOptions options;
        options.plot = false;
        options.screens = false;
        simtool::Recorder recorder(runner, out, options);
        runner.run_to_end();
        recorder.finish();
    }
    ASSERT_TRUE(runner.result().ok) << runner.result().reason;
    std::string timescale;
    const auto edges = vcd_signal((out / "pins.vcd").string(), "PB2", &timescale);
    EXPECT_EQ(timescale, "1ns");
    const auto modes = led_modes(out / "trace.csv", 0);
    ASSERT_FALSE(edges.empty());
    ASSERT_FALSE(modes.empty());

    auto level_at = [&](double t) {
        char level = 'z';
        for (const auto& e : edges)
            if (e.t <= t) level = e.level;
        return level;
    };
    // Spans of one mode in the trace, less a margin for the LED pass (every 100 ms,
    // later under load) to catch up with it.
    struct Span {
        double from, to;
        int mode;
    };
    std::vector<Span> spans;
    for (const auto& row : modes) {
        if (spans.empty() || spans.back().mode != row.led) {
            spans.push_back({row.t, row.t, row.led});
        } else {
            spans.back().to = row.t;
        }
    }
    int flashing_spans = 0;
    int dark_spans = 0;
    for (const auto& span : spans) {
        // The lamp test lights every LED for the first 500 ms.
        const double from = std::max(span.from + 0.25, 0.6);
        const double to = span.to;
        if (to - from < 0.5) continue;
        std::vector<double> inside;
        for (const auto& e : edges)
            if (e.t > from && e.t < to) inside.push_back(e.t);
        if (span.mode == 0) {  // dark, steadily
            ++dark_spans;
            EXPECT_TRUE(inside.empty())
                << "PB2 moved while the LED was off, at " << inside.front() << " s";
            EXPECT_EQ(level_at(from), '1');
        } else if (span.mode == 3) {  // RedFlash10HZ: one toggle per LED pass
            ++flashing_spans;
            ASSERT_GE(inside.size(), 5u) << "from " << from << " to " << to;
            for (std::size_t i = 1; i < inside.size(); ++i) {
                const double gap = inside[i] - inside[i - 1];
                EXPECT_GE(gap, 0.095) << "at " << inside[i] << " s";
                EXPECT_LE(gap, 0.3) << "at " << inside[i] << " s";
            }
        }
    }
    EXPECT_EQ(flashing_spans, 1);
    EXPECT_EQ(dark_spans, 2);
    fs::remove_all(out);
}

}  // namespace
