// The fixed-point PID regulator: the worked steps, where the proportional term
// saturates, truncation toward zero, the integral's saturation and the output bound.
#include <gtest/gtest.h>

#include "PID.h"
#include "board.h"

namespace {

// The record starts zeroed, so sumError and lastProcessValue are 0 before pid_Init sets factors
// and bounds. It is returned by value, so a test changes only its own copy.
PID_DATA fresh(int16_t p, int16_t i, int16_t d) {
    PID_DATA pid{};
    pid_Init(p, i, d, &pid);
    return pid;
}

}  // namespace

TEST(Pid, InitPIDSetsBothBaysUpWithTheShippedGains) {
    sim::Board board;
    // One field in each bay's record is made non-zero first, so the zero checks below show that
    // InitPID clears it, not that a global happened to start at 0.
    pidData1.sumError = 77;
    pidData2.lastProcessValue = 5;
    InitPID();
    for (const PID_DATA* pid : {&pidData1, &pidData2}) {
        EXPECT_EQ(pid->P_Factor, 12);
        EXPECT_EQ(pid->I_Factor, 1);
        EXPECT_EQ(pid->D_Factor, 0);
        EXPECT_EQ(pid->maxError, 69);             // 900 / 13
        EXPECT_EQ(pid->maxSumError, 536870911);  // 1073741823.0 / 2.0 = ...911.5, truncated
        EXPECT_EQ(pid->sumError, 0);
        EXPECT_EQ(pid->lastProcessValue, 0);
    }
}

// The divisor is the factor plus one, so a factor of 0 still gives a bound: 900 / (P + 1) and
// 1073741823 / (I + 1). P 899 gives 900 / 900 = 1; I 127 gives 1073741823 / 128 = 8388607.99,
// truncated.
TEST(Pid, BoundsFollowTheFactors) {
    struct Case {
        int16_t p, i;
        int16_t max_error;
        int32_t max_sum_error;
    };
    const Case cases[] = {
        {12, 1, 69, 536870911}, {0, 0, 900, 1073741823}, {1, 2, 450, 357913941}, {899, 127, 1, 8388607},
    };
    for (const auto& c : cases) {
        const PID_DATA pid = fresh(c.p, c.i, 0);
        EXPECT_EQ(pid.maxError, c.max_error) << c.p;
        EXPECT_EQ(pid.maxSumError, c.max_sum_error) << c.i;
    }
}

// One record runs through the steps, so their order matters. Error 180 holds the proportional term
// at 900 while the sum grows: 1080 / 128 = 8, 1260 / 128 = 9, 1440 / 128 = 11. Process 300 makes
// the error -120: (-900 + 420) / 128 = -3.75, which gives -3.
TEST(Pid, WorkedStepsFromAFreshRecord) {
    struct Step {
        int16_t process;
        int16_t result;
        int32_t sum_after;
    };
    const Step steps[] = {{0, 8, 180}, {0, 9, 360}, {0, 11, 540}, {300, -3, 420}};
    PID_DATA pid = fresh(12, 1, 0);
    for (const auto& s : steps) {
        EXPECT_EQ(pid_Controller(180, s.process, &pid), s.result) << "process " << s.process;
        EXPECT_EQ(pid.sumError, s.sum_after);
        EXPECT_EQ(pid.lastProcessValue, s.process);
    }
}

TEST(Pid, ProportionalBandAndTruncationTowardZero) {
    // Each case is one step of a fresh record: the result is (p_term + i_term) / 128.
    struct Case {
        int16_t p, i;
        int16_t error;
        int16_t result;
        const char* why;
    };
    const Case cases[] = {
        {12, 0, 69, 6, "69 is inside the band: 828 / 128"},
        {12, 0, 70, 7, "70 saturates at 900"},
        {12, 0, -69, -6, "-828 / 128 truncates toward zero"},
        {12, 0, -70, -7, "-900 / 128 = -7.03"},
        {12, 1, 9, 0, "117 / 128"},
        {12, 1, -9, 0, "-117 / 128 is 0, not -1"},
        {12, 1, -50, -5, "-650 / 128 = -5.08, not -6"},
        {0, 100, 10, 7, "1000 / 128"},
    };
    for (const auto& c : cases) {
        PID_DATA pid = fresh(c.p, c.i, 0);
        EXPECT_EQ(pid_Controller(c.error, 0, &pid), c.result) << c.why;
    }
    // -1020 / 128 = -7.97 gives -7: p_term -900 and an integral of -120.
    PID_DATA pid = fresh(12, 1, 0);
    EXPECT_EQ(pid_Controller(0, 50, &pid), -5);
    EXPECT_EQ(pid_Controller(0, 70, &pid), -7);
    EXPECT_EQ(pid.sumError, -120);
}

TEST(Pid, TheDerivativeActsOnTheProcessValue) {
    // D 128 is a real gain of 1: a rise of the process value by 256 between two
    // steps pulls the output down by 256, and only on that step.
    PID_DATA pid = fresh(0, 0, 128);
    EXPECT_EQ(pid_Controller(0, 0, &pid), 0);
    EXPECT_EQ(pid_Controller(0, 256, &pid), -256);
    EXPECT_EQ(pid_Controller(0, 256, &pid), 0);
}

// The sum starts 100 short of its bound and the error is 180, so it must stop at the bound. With I
// 1 that sum alone is worth over four million after the division by 128, so the output has to be
// cut to 900.
TEST(Pid, IntegralSaturationDrivesTheOutputToItsBound) {
    struct Case {
        int32_t sum_before;
        int16_t setpoint, process;
        int16_t result;
        int32_t sum_after;
    };
    const Case cases[] = {
        {536870911 - 100, 180, 0, 900, 536870911},
        {-536870911 + 100, 0, 180, -900, -536870911},
    };
    for (const auto& c : cases) {
        PID_DATA pid = fresh(12, 1, 0);
        pid.sumError = c.sum_before;
        EXPECT_EQ(pid_Controller(c.setpoint, c.process, &pid), c.result) << c.sum_before;
        EXPECT_EQ(pid.sumError, c.sum_after) << c.sum_before;
    }
}

TEST(Pid, TheResultNeverLeavesPlusMinus900) {
    const int16_t values[] = {-32768, -20000, -1000, -70, -1, 0, 1, 69, 1000, 20000, 32767};
    for (const auto& gains : {fresh(12, 1, 0), fresh(127, 127, 127), fresh(0, 0, 0)}) {
        PID_DATA pid = gains;
        for (int round = 0; round < 3; ++round) {
            for (const int16_t setpoint : values) {
                for (const int16_t process : values) {
                    // The record is kept through the 3 * 121 steps of a gain set, so sum and last
                    // process value carry from pair to pair. The widest pair, 32767 and -32768,
                    // differs by 65535, more than an int16_t holds.
                    const int16_t r = pid_Controller(setpoint, process, &pid);
                    ASSERT_GE(r, -900) << setpoint << " " << process;
                    ASSERT_LE(r, 900) << setpoint << " " << process;
                    ASSERT_LE(pid.sumError, pid.maxSumError);
                    ASSERT_GE(pid.sumError, -pid.maxSumError);
                }
            }
        }
    }
}
