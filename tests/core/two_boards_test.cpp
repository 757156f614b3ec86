// Boards in one process: each runs its own copy of its image, so two runs side
// by side, in turns, each record what they record alone; a board made after
// another starts its image afresh; and an image file is told by its contents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "host_image.h"

using namespace std::chrono_literals;

namespace {

std::string shipped_image() { return std::string(ARM_BUILD_DIR) + "/cellkeeper.elf"; }

// Two different runs: a cell in bay 0 on the crystal, or an empty charger on the
// internal oscillator (the crystal never starts), on either core.
struct BoardSetup {
    const char* name;
    bool crystal;
    bool cell;
    bool arm;
};

sim::BoardOptions options_of(const BoardSetup& s) {
    return sim::BoardOptions{.crystal_starts = s.crystal, .image = s.arm ? shipped_image() : ""};
}

std::unique_ptr<sim::Board> make_board(const BoardSetup& s) {
    auto board = std::make_unique<sim::Board>(options_of(s));
    if (s.cell) board->bay(0).insert(sim::Cell{{.state_of_charge = 0.2}});
    return board;
}

constexpr int kTurns = 120;  // of 50 ms: the banner, the start screen, the cell seen
constexpr auto kTurn = 50ms;

// What a run leaves that two runs could mix up: its serial bytes with their
// times and its pin changes.
struct Record {
    std::string serial;
    std::vector<sim::Duration> byte_ends;
    std::vector<sim::PinEvent> pins;
};

Record record_of(const sim::Board& board) {
    Record r{board.usart1().text(), {}, board.pin_history()};
    for (const auto& b : board.usart1().bytes()) r.byte_ends.push_back(b.end);
    return r;
}

void expect_same(const Record& side, const Record& alone, const char* name) {
    ASSERT_FALSE(alone.serial.empty()) << name;
    EXPECT_EQ(side.serial, alone.serial) << name;
    EXPECT_EQ(side.byte_ends, alone.byte_ends) << name;
    ASSERT_EQ(side.pins.size(), alone.pins.size()) << name;
    for (std::size_t i = 0; i < alone.pins.size(); ++i) {
        EXPECT_EQ(side.pins[i].time, alone.pins[i].time) << name << " pin change " << i;
        EXPECT_EQ(side.pins[i].level, alone.pins[i].level) << name << " pin change " << i;
        EXPECT_TRUE(side.pins[i].pin == alone.pins[i].pin) << name << " pin change " << i;
    }
}

struct Pair {
    const char* name;
    BoardSetup first, second;
};

class SideBySide : public ::testing::TestWithParam<Pair> {};

TEST_P(SideBySide, EachKeepsItsOwnRun) {
    const Pair& pair = GetParam();
    auto first = make_board(pair.first);
    auto second = make_board(pair.second);
    for (int turn = 0; turn < kTurns; ++turn) {
        first->run_for(kTurn);
        second->run_for(kTurn);
    }
    ASSERT_FALSE(first->fault()) << *first->fault();
    ASSERT_FALSE(second->fault()) << *second->fault();
    const Record first_side = record_of(*first);
    const Record second_side = record_of(*second);
    // The two runs differ, so a board that showed the other's run would fail.
    ASSERT_NE(first_side.byte_ends, second_side.byte_ends);
    first.reset();
    second.reset();
    const std::pair<const BoardSetup*, const Record*> runs[] = {{&pair.first, &first_side},
                                                                {&pair.second, &second_side}};
    for (const auto& [setup, side] : runs) {
        auto alone = make_board(*setup);
        for (int turn = 0; turn < kTurns; ++turn) alone->run_for(kTurn);
        expect_same(*side, record_of(*alone), setup->name);
    }
}

const Pair kPairs[] = {
    {"TwoHostBoards",
     {"host, cell, crystal", true, true, false},
     {"host, empty, HSI", false, false, false}},
    {"HostBesideArm",
     {"host, cell, crystal", true, true, false},
     {"arm, empty, HSI", false, false, true}},
};

INSTANTIATE_TEST_SUITE_P(Boards, SideBySide, ::testing::ValuesIn(kPairs),
                         [](const auto& param) { return std::string(param.param.name); });

// The image's copy is handed from a board that ends to the next, which must not
// inherit what the first run left in the image's variables.
TEST(BoardLifetime, ABoardMadeAfterAnotherStartsTheImageAfresh) {
    const BoardSetup charging{"host, cell, crystal", true, true, false};
    Record first_run;
    {
        auto board = make_board(charging);
        board->run_for(6s);
        ASSERT_FALSE(board->fault()) << *board->fault();
        first_run = record_of(*board);
        // The run changed the image's state: the tick counter moved on.
        const auto ticks = board->core().symbol("SoftTimer");
        ASSERT_TRUE(ticks);
        std::uint32_t value = 0;
        ASSERT_TRUE(board->core().read_memory(ticks->address, &value, sizeof value));
        EXPECT_GT(value, 10'000u);
    }
    auto again = make_board(charging);
    again->run_for(6s);
    expect_same(record_of(*again), first_run, "second board");
}

// A symbol of the image comes from the copy the board runs, with its size.
TEST(HostImageSymbols, ComeFromEachBoardsOwnCopy) {
    sim::Board first;
    sim::Board second;
    const auto a = first.core().symbol("status");
    const auto b = second.core().symbol("status");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->address, b->address);
    EXPECT_EQ(a->size, 64 * sizeof(std::uint16_t));
    const std::uint16_t mark = 0x5A5A;
    ASSERT_TRUE(first.core().write_memory(a->address, &mark, sizeof mark));
    std::uint16_t seen = 0;
    ASSERT_TRUE(second.core().read_memory(b->address, &seen, sizeof seen));
    EXPECT_NE(seen, mark);
    EXPECT_FALSE(first.core().symbol("no_such_variable_in_the_image"));
}

// Which core runs a file is told by its contents, not by its name: copies of
// both images under each other's file names run on their own cores, and a file
// that is neither is refused by name.
TEST(ImageKind, IsToldByContentsNotByName) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("image_kind_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto host_as_elf = dir / "cellkeeper.elf";
    const auto arm_as_so = dir / "libcellkeeper_host.so";
    const auto text = dir / "notes.so";
    std::filesystem::copy_file(sim::HostImage::default_path(), host_as_elf);
    std::filesystem::copy_file(shipped_image(), arm_as_so);
    std::ofstream(text) << "not an image\n";

    {
        sim::Board host(sim::BoardOptions{.image = host_as_elf.string()});
        EXPECT_EQ(host.arm_core(), nullptr);
        host.run_for(1s);
        EXPECT_FALSE(host.usart1().text().empty());
        sim::Board arm(sim::BoardOptions{.image = arm_as_so.string()});
        EXPECT_NE(arm.arm_core(), nullptr);
    }
    try {
        sim::Board refused(sim::BoardOptions{.image = text.string()});
        ADD_FAILURE() << "a text file was taken for an image";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not an ELF file"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
