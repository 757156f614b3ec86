// The live view's frame at the terminal sizes people have: no line wider than the
// terminal (a wrapped line scrolls the top row away), and a terminal too small
// for the whole view is told so in the status line.
#include "simtool/live_view.h"

#include <gtest/gtest.h>

#include <sstream>

#include "simtool/cellkeeper_image.h"
#include "simtool/runner.h"
#include "simtool/scenario.h"

namespace {

// Columns of one line as the terminal shows it: colour sequences take none,
// Hanzi two, the block and box characters one.
int columns_of(const std::string& line) {
    int width = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b) {
            while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
            ++i;
        } else if (c < 0x80) {
            ++width, ++i;
        } else if (c < 0xE0) {
            ++width, i += 2;
        } else if (c < 0xF0) {
            const unsigned code = (c & 0x0Fu) << 12 |
                                  (static_cast<unsigned char>(line[i + 1]) & 0x3Fu) << 6 |
                                  (static_cast<unsigned char>(line[i + 2]) & 0x3Fu);
            width += code >= 0x2E80 ? 2 : 1;
            i += 3;
        } else {
            width += 2, i += 4;
        }
    }
    return width;
}

TEST(LiveView, FrameFitsTheTerminalAndSaysWhenItIsTooSmall) {
    const auto image = simtool::cellkeeper_profile();
    const auto scenario = simtool::parse_scenario(R"(
[bay0.cell]
state_of_charge = 0.5
[[event]]
at = "1 s"
key = "ENTER"
[[event]]
at = "3 s"
end = true
)",
                                                  "live.toml");
    simtool::Runner runner(scenario, image);
    runner.advance(std::chrono::seconds(2));
    const struct {
        int columns, rows;
        bool too_small;
    } cases[] = {
        {137, 40, false}, {200, 60, false}, {136, 40, true}, {100, 40, true}, {137, 28, true}};
    for (const auto& c : cases) {
        const std::string frame = simtool::live_frame(runner, c.columns, c.rows, " status");
        std::istringstream lines(frame);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            EXPECT_LE(columns_of(line), c.columns)
                << c.columns << " x " << c.rows << ", line " << count;
        }
        EXPECT_LE(count, c.rows) << c.columns << " x " << c.rows;
        EXPECT_EQ(frame.find("too small") != std::string::npos, c.too_small)
            << c.columns << " x " << c.rows;
    }
}

}  // namespace
