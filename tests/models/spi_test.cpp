// SPI2 as a master transmitter at register level (RM0008 section 25: 25.3.3
// master mode, 25.3.7 status flags, 25.3.10 error flags, 25.5 registers): frame length and bit
// clock, the transmit buffer in front of the shift register, TXE, RXNE, OVR and BSY.
#include "register_rig.h"

using models::Case;

namespace {

using namespace models;
using namespace manual::spi;

// Clearing takes a read of DR and then one of SR, so an expect on SR can itself finish the clear:
// after the DR read the first one still sees OVR, the next does not.
constexpr std::uint32_t kOvr = 1u << 6;
// With SSM set, SSI stands in for the NSS pin; held high, it keeps the SPI in master mode. SPE is
// left out so that rows can configure the port while it is off.
constexpr std::uint32_t kMaster = CR1_MSTR | CR1_SSM | CR1_SSI;
// BR = 001: PCLK1 / 4, 2 MHz off the 8 MHz reset clock.
constexpr std::uint32_t kOn = kMaster | CR1_SPE | 1u << 3;
// Without its clock the SPI does not take register writes, so this is the first step of each row.
const Step kClockOn = write(REG(RCC->APB1ENR), 1u << 14);

// The frame on the wire now: its value, length and bit time in PCLK1 cycles.
Step on_wire(std::uint16_t value, int bits, std::int64_t bit_cycles) {
    // The ASSERT leaves the step before an empty frame is dereferenced. Times are in reset clock
    // cycles, which holds because no row here changes the clock tree: 4 cycles a bit make an 8-bit
    // frame 32 cycles long.
    return [=](Rig& rig) {
        const auto& frame = rig.board.spi2().shifting();
        ASSERT_TRUE(frame.has_value()) << "nothing on the wire";
        EXPECT_EQ(frame->value, value);
        EXPECT_EQ(frame->bits, bits);
        EXPECT_EQ(frame->bit_time, hsi_cycles(bit_cycles));
        EXPECT_EQ(frame->end - frame->start, hsi_cycles(bit_cycles * bits));
    };
}

// Looks at the shift register only: a frame may still be waiting in the buffer, as it does before
// SPE is set.
Step wire_idle() {
    return [](Rig& rig) { EXPECT_FALSE(rig.board.spi2().shifting().has_value()); };
}

// The frame now on the wire began where the one before it ended (marked).
Step frame_started_at_mark() {
    // Exact equality: the buffered frame follows with no gap. The mark has to come from
    // mark_frame_end, taken while the earlier frame was still shifting.
    return [](Rig& rig) {
        ASSERT_TRUE(rig.board.spi2().shifting().has_value());
        EXPECT_EQ(rig.board.spi2().shifting()->start, rig.mark);
    };
}

// Sets the mark to a moment still to come, unlike mark(), so it must run while the frame in
// question is on the wire.
Step mark_frame_end() {
    return [](Rig& rig) {
        ASSERT_TRUE(rig.board.spi2().shifting().has_value());
        rig.mark = rig.board.spi2().shifting()->end;
    };
}

// Used after a poll to show that the flag did not come before the frame ended. Only a lower bound,
// since the polling reads take time themselves and can end past the mark.
Step at_or_past_mark() {
    return [](Rig& rig) { EXPECT_GE(rig.board.now(), rig.mark); };
}

// The divider is 2^(BR+1): BR 1 gives 4 cycles a bit, BR 7 gives 256. The row that changes it
// waits for BSY to clear and writes BR with SPE off before enabling again. Each frame sent also
// receives one, which is why two writes to DR with no read between them end in an overrun.
const Case kCases[] = {
    {"ResetStatusIsTransmitBufferEmptyOnly",
     "25.5.3 SR reset value 0x0002",
     {kClockOn, expect(REG(SPI2->SR), 0x0002)}},
    {"AFrameIsEightBitsAtPclkOverTwoToTheBrPlusOne",
     "25.5.1 CR1 BR: fPCLK / 2^(BR+1)",
     {kClockOn, write(REG(SPI2->CR1), kOn), write(REG(SPI2->DR), 0xA5), on_wire(0xA5, 8, 4),
      poll(REG(SPI2->SR), SR_BSY, 0), write(REG(SPI2->CR1), kMaster | 7u << 3),
      write(REG(SPI2->CR1), kMaster | CR1_SPE | 7u << 3), write(REG(SPI2->DR), 0x3C),
      on_wire(0x3C, 8, 256)}},
    {"DffMakesSixteenBitFrames",
     "25.5.1 CR1 DFF",
     {kClockOn, write(REG(SPI2->CR1), kOn | CR1_DFF), write(REG(SPI2->DR), 0xBEEF),
      on_wire(0xBEEF, 16, 4)}},
    {"TxeSetsAsSoonAsTheShiftRegisterTakesTheFrame",
     "25.3.3 transmit sequence: TXE set when data moves from the buffer to the shift register",
     {kClockOn, write(REG(SPI2->CR1), kOn), write(REG(SPI2->DR), 0x11),
      expect(REG(SPI2->SR), SR_TXE | SR_BSY, SR_TXE | SR_BSY)}},
    {"ASecondFrameWaitsInTheBufferWithTxeClear",
     "25.3.3 / 25.3.7 TXE: cleared while the buffer holds a frame",
     {kClockOn, write(REG(SPI2->CR1), kOn), write(REG(SPI2->DR), 0x11), mark_frame_end(),
      write(REG(SPI2->DR), 0x22), expect(REG(SPI2->SR), SR_TXE | SR_BSY, SR_BSY),
      poll(REG(SPI2->SR), SR_TXE, SR_TXE), at_or_past_mark(), on_wire(0x22, 8, 4),
      frame_started_at_mark()}},
    {"RxneSetsAtTheEndOfAFrameAndADrReadClearsIt",
     "25.3.7 RXNE",
     {kClockOn, write(REG(SPI2->CR1), kOn), write(REG(SPI2->DR), 0x11), mark_frame_end(),
      expect(REG(SPI2->SR), SR_RXNE, 0), poll(REG(SPI2->SR), SR_RXNE, SR_RXNE), at_or_past_mark(),
      read(REG(SPI2->DR)), expect(REG(SPI2->SR), SR_RXNE, 0)}},
    {"AFrameArrivingOverAnUnreadOneOverruns",
     "25.3.10 error flags, overrun: RXNE still set; a read of DR, then one of SR, clears OVR",
     {kClockOn, write(REG(SPI2->CR1), kOn), write(REG(SPI2->DR), 0x11), write(REG(SPI2->DR), 0x22),
      poll(REG(SPI2->SR), SR_BSY, 0), expect(REG(SPI2->SR), kOvr | SR_RXNE, kOvr | SR_RXNE),
      read(REG(SPI2->DR)), expect(REG(SPI2->SR), kOvr | SR_RXNE, kOvr),
      expect(REG(SPI2->SR), kOvr | SR_RXNE, 0)}},
    {"BsyClearsWhenTheLastFrameHasGone",
     "25.3.7 status flags, BSY: set while a transfer is in progress or the buffer is not empty",
     {kClockOn, write(REG(SPI2->CR1), kOn), write(REG(SPI2->DR), 0x11), write(REG(SPI2->DR), 0x22),
      poll(REG(SPI2->SR), SR_TXE, SR_TXE), mark_frame_end(), poll(REG(SPI2->SR), SR_BSY, 0),
      at_or_past_mark(), wire_idle()}},
    {"NothingGoesOutUntilTheSpiIsEnabled",
     "25.3.3: the transfer begins once SPE is set with data in the buffer",
     {kClockOn, write(REG(SPI2->CR1), kMaster | 1u << 3), write(REG(SPI2->DR), 0x5A),
      expect(REG(SPI2->SR), SR_TXE, 0), wire_idle(), write(REG(SPI2->CR1), kOn),
      on_wire(0x5A, 8, 4), expect(REG(SPI2->SR), SR_TXE, SR_TXE)}},
};

// Each row starts on a fresh board and stops at its first failing step, so rows share no state and
// can be added in any order.
MODEL_CASES(SpiPort, kCases);

}  // namespace
