// Software timers and the tick wait.
#include "timebase.h"

#include <gtest/gtest.h>

#include "board.h"
#include "clock.h"
#include "platform_hooks.h"

using namespace std::chrono_literals;

TEST(SoftwareTimer, FiresOnTheFirstPollAndThenEveryPeriodPlusOne) {
    struct Case {
        INT16U period;
        std::vector<int> firing_polls;  // 1-based, within the first 30 polls
    };
    // A period of 8 fires at polls 1, 10, 19 and 28, nine polls apart; a period of 0 fires at
    // every poll.
    const Case cases[] = {
        {0, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
        {8, {1, 10, 19, 28}},
        {19, {1, 21}},
    };
    // Each case polls its own timer, 10 to 12, so no count left by the case before can shift its
    // first firing.
    INT8U timer = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        std::vector<int> fired;
        for (int poll = 1; poll <= 30; ++poll) {
            const INT8U result = ptime(timer, c.period);
            EXPECT_TRUE(result == 0 || result == 0xFF);
            if (result == 0xFF) fired.push_back(poll);
        }
        EXPECT_EQ(fired, c.firing_polls);
        ++timer;
    }
}

class TickWait : public ::testing::Test {
protected:
    // The fixture builds board before SetUp runs, so the clock and timer set-up has a board to act
    // on.
    void SetUp() override {
        RCC_Configuration();
        InitTimer();
    }
    // Virtual time SysDelay(ticks) took, started with SoftTimer at start_count.
    sim::Duration wait(INT32U start_count, INT32U ticks) {
        // Align to just after a tick, so "between n - 1 and n periods" is n periods here.
        const INT32U before = SoftTimer;
        while (SoftTimer == before) PlatformSpin();
        // Set only after the alignment loop, which itself waits for SoftTimer to change.
        SoftTimer = start_count;
        const sim::Duration t0 = board.now();
        SysDelay(ticks);
        return board.now() - t0;
    }
    sim::Board board;
};

TEST_F(TickWait, CountsTicksExactlyAlsoAcrossTheWrap) {
    struct Case {
        INT32U start;
        INT32U ticks;
    };
    // The last three cases cross the 32-bit wrap: 0xFFFFFFF0 + 32 ends at 0x10, 0xFFFFFFFF + 1
    // exactly at 0, and 0xFFFFFFFF + 2 at 1.
    const Case cases[] = {
        {0, 0}, {0, 1}, {100, 20}, {0xFFFFFFF0u, 32}, {0xFFFFFFFFu, 1}, {0xFFFFFFFFu, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " ticks " << c.ticks);
        const sim::Duration took = wait(c.start, c.ticks);
        // For 20 ticks the bounds are 9.5 ms and 10.005 ms; zero ticks subtracts nothing, so the
        // lower bound stays at 0.
        EXPECT_GE(took, 500us * c.ticks - 500us * (c.ticks > 0 ? 1 : 0));
        EXPECT_LE(took, 500us * c.ticks + 5us);
        if (c.ticks > 0) {
            EXPECT_GE(took, 500us * c.ticks - 5us);  // aligned: the full count
        }
    }
}
