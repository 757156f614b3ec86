// USART1's transmitter at register level (RM0008 section 27: 27.3.2 transmitter,
// 27.6 registers): the frame on the line, the data register in front of the shift
// register, and the TXE and TC flags with the sequences that clear them.
#include "register_rig.h"

using models::Case;

namespace {

using namespace models;
using namespace manual::usart;

constexpr std::uint32_t kBrr = 69;  // 8 MHz / 69: 115 942 baud
const std::vector<Step> kOn = {write(REG(RCC->APB2ENR), 1u << 14), write(REG(USART1->BRR), kBrr),
                               write(REG(USART1->CR1), CR1_UE | CR1_TE)};

// What went over the line: the bytes, each taking `bits` bit times, back to back
// from the first.
Step line(std::vector<std::uint8_t> values, int bits) {
    return [values, bits](Rig& rig) {
        const auto& bytes = rig.board.usart1().bytes();
        ASSERT_EQ(bytes.size(), values.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i].value, values[i]) << "byte " << i;
            EXPECT_EQ(bytes[i].end - bytes[i].start, hsi_cycles(kBrr * bits)) << "byte " << i;
            if (i > 0) {
                EXPECT_EQ(bytes[i].start, bytes[i - 1].end) << "byte " << i;
            }
        }
    };
}

// The moment now is at or past the end of byte `index` on the line, or before it.
Step past_byte(std::size_t index, bool past) {
    return [index, past](Rig& rig) {
        const auto& bytes = rig.board.usart1().bytes();
        const bool done = bytes.size() > index && rig.board.now() >= bytes[index].end;
        EXPECT_EQ(done, past) << "byte " << index << " at " << sim::format_time(rig.board.now());
    };
}

const Case kCases[] = {
    {"ResetStatusHasTxeAndTc",
     "27.6.1 SR reset value 0x00C0",
     {write(REG(RCC->APB2ENR), 1u << 14), expect(REG(USART1->SR), 0xC0)}},
    {"AFrameIsAStartBitEightDataBitsAndAStopBit", "27.3.2 character transmission; 27.6.3 BRR",
     join({kOn,
           {expect(REG(USART1->SR), SR_TC, SR_TC), write(REG(USART1->DR), 0x55),
            poll(REG(USART1->SR), SR_TC, SR_TC), line({0x55}, 10)}})},
    {"NineDataBitsAndTwoStopBitsLengthenTheFrame", "27.6.4 CR1 M, 27.6.5 CR2 STOP",
     join({kOn,
           {set_bits(REG(USART1->CR1), 1u << 12), write(REG(USART1->CR2), 2u << 12),
            expect(REG(USART1->SR), SR_TC, SR_TC), write(REG(USART1->DR), 0xA5),
            poll(REG(USART1->SR), SR_TC, SR_TC), line({0xA5}, 12)}})},
    {"TheDataRegisterHoldsTheNextByteWhileOneShifts",
     "27.3.2: TXE set when DR's content has moved to the shift register",
     join({kOn,
           {expect(REG(USART1->SR), SR_TXE, SR_TXE), write(REG(USART1->DR), 'a'),
            write(REG(USART1->DR), 'b'), poll(REG(USART1->SR), SR_TXE, SR_TXE), past_byte(0, true),
            past_byte(1, false), write(REG(USART1->DR), 'c'), poll(REG(USART1->SR), SR_TC, SR_TC),
            line({'a', 'b', 'c'}, 10)}})},
    {"TcSetsOnlyWhenTheLastByteHasLeftTheLine",
     "27.6.1 TC: set when a frame is complete and TXE is set",
     join({kOn,
           {expect(REG(USART1->SR), SR_TC, SR_TC), write(REG(USART1->DR), 'x'),
            write(REG(USART1->DR), 'y'), poll(REG(USART1->SR), SR_TC, SR_TC), past_byte(1, true),
            line({'x', 'y'}, 10)}})},
    {"TcStaysSetWithoutTheReadOfSrBeforeTheWrite",
     "27.6.1 TC: cleared by a read of SR followed by a write to DR",
     join({kOn,
           {write(REG(USART1->DR), 'z'), expect(REG(USART1->SR), SR_TC, SR_TC),
            past_byte(0, false)}})},
    {"WritingZeroToTcClearsIt", "27.6.1 TC: rc_w0",
     join(
         {kOn, {write(REG(USART1->SR), ~SR_TC), expect(REG(USART1->SR), SR_TC | SR_TXE, SR_TXE)}})},
    {"ReadingDrTakesTheReceivedByteAndClearsRxne", "27.6.1 RXNE: cleared by a read of DR",
     join({kOn,
           {[](Rig& rig) { rig.board.usart1().receive(0x3C); },
            expect(REG(USART1->SR), SR_RXNE, SR_RXNE), expect(REG(USART1->DR), 0x3C),
            expect(REG(USART1->SR), SR_RXNE, 0)}})},
};

MODEL_CASES(Usart, kCases);

}  // namespace
