// What a long session keeps: the run's files on disk in bounded segments, read
// back as the downloads read them; the frames within bounds.
#include <gtest/gtest.h>

#include <sstream>

#include "simtool/cellkeeper_image.h"
#include "simtool/history.h"
#include "simtool/recorder.h"
#include "simtool/runner.h"
#include "simtool/scenario.h"
#include "simtool/serve_files.h"
#include "simtool/vcd.h"

namespace {

// A cell goes in (serial lines), ENTER opens the menu (the screen changes).
simtool::Scenario busy_seconds() {
    // At 45 ms a sample, four seconds make about 89 samples, enough to overfill the small segments
    // that some tests below ask for.
    return simtool::parse_scenario(R"(
[bay0.cell]
capacity_mAh = 600
[[event]]
at = "1.5 s"
key = "ENTER"
[[event]]
at = "2.5 s"
key = "DOWN"
[[event]]
at = "4 s"
end = true
)",
                                   "busy.toml");
}

// An empty piece is taken as the end, so a piece in the middle must never be empty: the text would
// be cut short there.
std::string all_of(simtool::VcdPieces& pieces) {
    std::string out;
    for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) out += piece;
    return out;
}

TEST(RunFiles, PinsVcdFromTheFilesIsTheBoardsOwn) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(busy_seconds(), image);
    // The files attach to the runner before it runs, so they record the run from its start.
    simtool::RunFiles files(runner);
    runner.run_to_end();
    // A run that sent nothing would let the comparison below pass without testing the serial
    // line's part of the VCD.
    ASSERT_FALSE(runner.board().usart1().bytes().empty());
    std::ostringstream expected;
    simtool::VcdOptions options;
    // The texts are compared byte for byte, so the top scope has to carry the same name in both.
    options.top = image.name;
    simtool::write_vcd(expected, runner.board(), options);
    simtool::VcdPieces pieces(files.snapshot());
    EXPECT_EQ(all_of(pieces), expected.str());
}

TEST(RunFiles, TheLogAndTheSerialBytesAsTheRunSentThem) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(busy_seconds(), image);
    simtool::RunFiles files(runner);
    runner.run_to_end();
    const auto snapshot = files.snapshot();
    // The length is only an upper bound, far above what this run sends; the read stops at the end
    // of the file.
    EXPECT_EQ(snapshot.serial.read(0, 1 << 20), runner.board().usart1().text());
    const std::string log = snapshot.log.read(0, 1 << 20);
    ASSERT_FALSE(runner.log().empty());
    EXPECT_NE(log.find(runner.log().back().text), std::string::npos);
    // Each log entry is one line with its own newline, the last one included, so newlines and
    // entries must agree.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')),
              runner.log().size());
    // From a byte in the middle, and a piece of a given size.
    EXPECT_EQ(snapshot.log.read(10, 5), log.substr(10, 5));
}

TEST(RunFiles, ALongTraceKeepsItsLatestRowsUnderOneHeader) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(busy_seconds(), image);
    simtool::RunFileLimits limits;
    limits.trace = 2000;  // some twenty samples a segment
    simtool::RunFiles files(runner, limits);
    std::vector<std::string> rows;
    // Builds the expected rows with the same formatter, one string per sample in the order of the
    // run, to compare with what the segments kept.
    runner.on_sample([&](sim::Duration t) {
        std::string two;
        simtool::append_trace_rows(two, runner, t);
        rows.push_back(two);
    });
    runner.run_to_end();
    const std::string header = simtool::trace_header(image);
    const auto trace = simtool::trace_file(files.snapshot().trace, header);
    // Read in pieces, as the download reads it.
    std::string csv;
    // Each read starts where the last one ended. An empty piece before the promised size would
    // leave csv as it is and the loop endless, hence the assertion inside.
    while (csv.size() < trace.size()) {
        const std::string piece = trace.read(csv.size(), 333);
        ASSERT_FALSE(piece.empty()) << "short of the size at " << csv.size();
        csv += piece;
    }
    ASSERT_EQ(csv.rfind(header, 0), 0u);
    EXPECT_EQ(csv.find(header, 1), std::string::npos) << "the header twice";
    // What follows the header is the run's latest rows, whole and in order.
    std::string latest;
    // Puts samples together from the newest backwards until they are as long as the body: with
    // kept at 3, latest is the last three samples in order. Only whole samples are added, so a
    // body that began in the middle of a row would be overshot and differ. The subtraction cannot
    // wrap, because csv was just shown to begin with the header.
    std::size_t kept = 0;
    while (latest.size() < csv.size() - header.size()) latest = rows[rows.size() - ++kept] + latest;
    EXPECT_EQ(csv.substr(header.size()), latest);
    // Two segments of some twenty samples hold about 40 of the 89, so fewer than half may remain.
    EXPECT_LT(kept, rows.size() / 2);
}

TEST(SegmentedFile, KeepsTheLatestTwoSegmentsAndWhatASnapshotOpened) {
    // The process number keeps test processes running at the same time out of each other's
    // directory, which matters for the file count below.
    const auto dir =
        std::filesystem::temp_directory_path() / ("segments-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        simtool::SegmentedFile file(dir, "f", 10);
        std::string whole;
        for (int i = 0; i < 5; ++i) {
            const std::string part = "line " + std::to_string(i) + "\n";  // 7 bytes
            file.append(part);
            whole += part;
        }
        // 7 + 7 (full), 7 + 7 (full), 7: the first two went.
        const auto early = file.view();
        // Offsets count from the first byte ever written, not from the oldest one kept: two lines
        // of 7 bytes are gone, so the view covers 14 to 35.
        EXPECT_EQ(early.begin(), 14u);
        EXPECT_EQ(early.end(), whole.size());
        EXPECT_EQ(early.read(early.begin(), 100), whole.substr(14));
        EXPECT_EQ(early.read(20, 4), whole.substr(20, 4));
        for (int i = 5; i < 12; ++i) file.append("line " + std::to_string(i) + "\n");
        // The segments the early view opened are gone from the directory, and
        // still read as they were.
        EXPECT_EQ(early.read(early.begin(), 100), whole.substr(14));
        EXPECT_GT(file.view().begin(), early.end());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
        EXPECT_EQ(files, 2u);
    }
    // The block above has ended, so the file and its view are destroyed before their directory
    // goes.
    std::filesystem::remove_all(dir);
}

TEST(SegmentedFile, AFullDiskEndsTheWritingWithItsReasonAndNeverThrows) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("full-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The first segment of "f" is named f.0, so opening it follows the link to /dev/full, where
    // every write fails for lack of space.
    std::filesystem::create_symlink("/dev/full", dir / "f.0");
    {
        // Both blocks together stay under this limit, so no second segment, which would be an
        // ordinary file, is begun.
        simtool::SegmentedFile file(dir, "f", 1 << 20);
        const std::string block(100'000, 'x');
        EXPECT_NO_THROW(file.append(block));
        EXPECT_NE(file.error().find("No space left"), std::string::npos) << file.error();
        EXPECT_NO_THROW(file.append(block));
        // The size must not count both blocks, since the device took neither.
        EXPECT_LT(file.size(), 2 * block.size());
    }
    std::filesystem::remove_all(dir);
}

TEST(RunFiles, ALaterSegmentOfThePinsStartsFromEveryPinsLevel) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(busy_seconds(), image);
    simtool::RunFileLimits limits;
    limits.pins = 24 * 40;  // forty changes a segment
    simtool::RunFiles files(runner, limits);
    runner.run_to_end();
    simtool::VcdPieces pieces(files.snapshot());
    const std::string vcd = all_of(pieces);
    // The older changes are gone; every pin still ends at the board's level.
    std::ostringstream whole;
    simtool::write_vcd(whole, runner.board());
    // Only the sizes are compared here, so the default top name in the whole VCD does no harm.
    EXPECT_LT(vcd.size(), whole.str().size() / 2);
    std::map<std::string, std::string> id_of;
    std::istringstream lines(vcd);
    std::map<std::string, char> last;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("$var wire 1 ", 0) == 0) {
            // The prefix is 12 characters long; from "$var wire 1 ! PB2 $end" the words left are
            // the id "!" and the name "PB2".
            std::istringstream words(line.substr(12));
            std::string id, name;
            words >> id >> name;
            id_of[name] = id;
        } else if (!line.empty() && std::string("01z").find(line[0]) != std::string::npos) {
            // A change such as "0!" is the level followed by the id. Later lines overwrite earlier
            // ones, so each id is left with its final level.
            last[line.substr(1)] = line[0];
        }
    }
    int compared = 0;
    for (const auto& [name, id] : id_of) {
        if (name == "PA9") continue;  // the serial line, rebuilt from the bytes
        // "PB12" gives port B and number 12; a letter other than A or B is read as port C.
        const sim::PinId pin{name[1] == 'A'   ? sim::Port::A
                             : name[1] == 'B' ? sim::Port::B
                                              : sim::Port::C,
                             std::stoi(name.substr(2))};
        const sim::Level level = runner.board().level(pin);
        const char expected = level == sim::Level::Low    ? '0'
                              : level == sim::Level::High ? '1'
                                                          : 'z';
        // A pin without a single level line gets a zero character from the map, which matches none
        // of the three levels, so it fails too.
        EXPECT_EQ(last[id], expected) << name;
        ++compared;
    }
    // Had no names been parsed, the loop would have compared nothing and passed.
    EXPECT_GT(compared, 5);
}

TEST(RunHistory, KeepsTheLatestFramesAndOnlyTheirPictures) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(busy_seconds(), image);
    simtool::RunHistory whole(runner);
    // Both histories listen to the same run, so their frames can be compared one by one; the last
    // argument makes this one drop its older frames.
    simtool::RunHistory latest(runner, simtool::RunHistory::kMostPoints, 1);
    runner.run_to_end();
    whole.finish();
    latest.finish();
    ASSERT_GE(whole.frames().size(), 3u);
    const auto& kept = latest.frames();
    ASSERT_GE(kept.size(), 1u);
    ASSERT_LT(kept.size(), whole.frames().size());
    // The two lists are lined up at their ends: with 5 frames in all and 2 kept, kept[0] is
    // compared with frame 3.
    const std::size_t skip = whole.frames().size() - kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& w = whole.frames()[skip + i];
        EXPECT_EQ(kept[i].t, w.t) << i;
        // The picture itself is compared, not its number. The lookup with at throws if a kept
        // frame names a picture that was dropped.
        EXPECT_EQ(latest.pictures().at(kept[i].picture), whole.pictures()[w.picture]) << i;
    }
    EXPECT_LE(latest.pictures().size(), kept.size());
}

TEST(Runner, ARunOfDaysDropsTheBoardsRecordsAfterTheirListenersSawThem) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(simtool::parse_scenario(R"(
[bay0.cell]
capacity_mAh = 600
[[event]]
at = "100 s"
end = true
)",
                                                   "long.toml"),
                           image);
    // Set before the run, so that the records are bounded while it goes on.
    runner.bound_board_records();
    std::size_t changes = 0;
    runner.board().add_pin_listener([&](const sim::PinEvent&) { ++changes; });
    runner.run_to_end();
    // Two thousand samples of 45 ms: the records were dropped at least twice.
    EXPECT_GT(changes, 0u);
    // The listener counted every change as it happened; a shorter history shows that records were
    // dropped without the listener missing them.
    EXPECT_LT(runner.board().pin_history().size(), changes);
    EXPECT_LT(runner.board().keypad().scan_times().size(), 1000u);
}

}  // namespace
