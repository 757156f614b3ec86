// The fuzz target runs many inputs in one process, each on a new board, which
// starts its copy of the image from the copy's load-time state. These tests check
// that start against a new process: a scenario run after another one must record
// exactly what it records in a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "board.h"
#include "run.h"

namespace {

// A cell charged on the standard-charge screen in bay 0, removed, and the screen
// left: it changes the state machines, the PID records, the presence flags, the
// menu state, the LCD shadow and the counters of the keypad and the screens.
const std::vector<std::uint8_t> kCharge{
    0x00, 0x00, 0x04, 40, 0, 60, 0,  // insert bay 0: 1100 mAh, empty, about 6 mOhm
    0x0A, 1,    0,                   // goto: charge functions, standard charge
    0x43, 200,                       // wait 201 x 5 s
    0x05,                            // remove bay 0
    0x33, 20,                        // wait 10.5 s
    0x00, 3,                         // tap ESC
};
// A discharge in bay 1 with noise on its inputs.
const std::vector<std::uint8_t> kDischarge{
    0x07, 0x00, 0x14, 20, 100, 40, 0,  // insert bay 1: 700 mAh, 78 % full
    0xF8, 30,   70,   0,               // noise on every input
    0x0A, 1,    3,                     // goto: charge functions, discharge
    0x43, 100,                         // wait 505 s
};

// The outcome of a scenario in a child process that has run nothing before.
fuzz::Outcome in_new_process(const std::vector<std::uint8_t>& bytes) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        const fuzz::Outcome out = fuzz::run(fuzz::decode(bytes));
        const std::uint64_t record[3] = {out.trace_hash, out.serial_bytes, out.ok() ? 1u : 0u};
        bool written =
            write(pipe_ends[1], record, sizeof record) == static_cast<ssize_t>(sizeof record);
        written = written && write(pipe_ends[1], out.serial.data(), out.serial.size()) ==
                                 static_cast<ssize_t>(out.serial.size());
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::uint64_t record[3] = {};
    const bool read_all =
        read(pipe_ends[0], record, sizeof record) == static_cast<ssize_t>(sizeof record);
    std::string serial(record[1], '\0');
    std::size_t got = 0;
    while (read_all && got < serial.size()) {
        const ssize_t n = read(pipe_ends[0], serial.data() + got, serial.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fuzz::Outcome out;
    out.trace_hash = record[0];
    out.serial_bytes = record[1];
    out.serial = serial;
    if (record[2] == 0) out.failure = "failed in the child";
    return out;
}

struct Case {
    const char* name;
    const std::vector<std::uint8_t>* first;
    const std::vector<std::uint8_t>* second;
};
const Case kCases[] = {
    {"ChargeThenDischarge", &kCharge, &kDischarge},
    {"DischargeThenCharge", &kDischarge, &kCharge},
    {"ChargeTwice", &kCharge, &kCharge},
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class ResetTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResetTest, SecondScenarioRecordsWhatANewProcessRecords) {
    const auto& [name, first, second] = GetParam();
    // Forked before anything has run here: the child is a new process's image.
    const fuzz::Outcome fresh = in_new_process(*second);
    ASSERT_TRUE(fresh.ok());

    const fuzz::Outcome before = fuzz::run(fuzz::decode(*first));
    ASSERT_TRUE(before.ok()) << *before.failure;
    const fuzz::Outcome after = fuzz::run(fuzz::decode(*second));
    ASSERT_TRUE(after.ok()) << *after.failure;
    EXPECT_EQ(after.serial, fresh.serial);
    EXPECT_EQ(after.trace_hash, fresh.trace_hash);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ResetTest, ::testing::ValuesIn(kCases), case_name);

}  // namespace
