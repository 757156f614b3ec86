// The demo scenario end to end, as `cellkeeper-sim run` carries it out: the bytes
// on USART1 are the banner, then each bay's events in the order its charge goes
// through them, and the exit line last.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "simtool/cellkeeper_image.h"
#include "simtool/recorder.h"
#include "simtool/runner.h"
#include "simtool/scenario.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Finds each line after the previous one; the first that is missing, or "".
std::string missing_in_order(const std::string& bytes, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        const std::size_t found = bytes.find(line, at);
        if (found == std::string::npos) return line;
        at = found + line.size();
    }
    return "";
}

TEST(Demo, SerialBytesAreTheChargeOfBothBaysInOrder) {
    const auto image = simtool::cellkeeper_profile();
    const auto scenario = simtool::load_scenario(CELLKEEPER_SOURCE_DIR "/scenarios/demo.toml");
    const fs::path out = fs::temp_directory_path() / ("simtool-demo-" + std::to_string(getpid()));
    simtool::Runner runner(scenario, image);
    {
        simtool::RecorderOptions options;
        options.plot = false;  // gnuplot's part is the command-line test's
        simtool::Recorder recorder(runner, out, options);
        runner.run_to_end();
        recorder.finish();
    }
    ASSERT_TRUE(runner.result().ok) << runner.result().reason;
    const std::string bytes = read_file(out / "serial.bin");
    EXPECT_EQ(bytes, runner.board().usart1().text());

    // The banner opens the log, nothing before it.
    const std::string banner = "\r\n Ambervolt \r\n";
    EXPECT_EQ(bytes.rfind(banner, 0), 0u);
    EXPECT_EQ(missing_in_order(bytes, {banner, "\r\n ========================= \r\n",
                                       "\r\n                           \r\n"}),
              "");
    const std::vector<std::string> bay0{" Battery 0 have been inserted  ...\r\n",
                                        " Bat0_Resistance        ",
                                        " omh \r\n",
                                        " Battery 0 is rechargeable ...\r\n",
                                        " Battery 0 chargeing over by vol ...\r\n",
                                        " Battery 0 charge full ,wait take off ...\r\n"};
    const std::vector<std::string> bay1{" Battery 1 have been inserted  ...\r\n",
                                        " Bat1_Resistance        ",
                                        " omh \r\n",
                                        " Battery 1 is rechargeable ...\r\n",
                                        "Battery 1 chargeing over by vol ...\r\n",
                                        " Battery 1 charge full ,wait take off ...\r\n"};
    EXPECT_EQ(missing_in_order(bytes, bay0), "");
    EXPECT_EQ(missing_in_order(bytes, bay1), "");
    // The normal charge's bay-1 lines begin without a space.
    EXPECT_NE(bytes.find("\nBattery 1 chargeing over by vol ...\r\n"), std::string::npos);
    const std::string exit_line = " Exit from normal charge  ...\r\n";
    ASSERT_GE(bytes.size(), exit_line.size());
    EXPECT_EQ(bytes.substr(bytes.size() - exit_line.size()), exit_line);
    EXPECT_EQ(bytes.find(exit_line), bytes.size() - exit_line.size()) << "the exit line comes once";
    // Nothing refused, nothing by time: both charges ended on their voltage.
    EXPECT_EQ(bytes.find("refuse"), std::string::npos);
    EXPECT_EQ(bytes.find("over by time"), std::string::npos);

    // The log file stamps each of those lines with the time its first byte began.
    const std::string log = read_file(out / "serial.log");
    EXPECT_NE(log.find("] Battery 1 chargeing over by vol ...\n"), std::string::npos) << log;
    // The last screen is the charge menu the ESC returned to.
    EXPECT_NE(read_file(out / "screen-final.txt").find("=>标准充电"), std::string::npos);
    EXPECT_FALSE(fs::is_empty(out / "screens"));
    fs::remove_all(out);
}

}  // namespace
