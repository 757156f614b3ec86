// The board's devices driven at register level, as a core's loads and stores
// drive them. A case is a script: register writes, reads that must show what the
// reference manual (or the controller's data sheet) gives, polls of a flag, waits
// of virtual time, and a few looks at what a logic analyser or the glass shows.
// Every case runs on a board of its own, in a process of its own. Section numbers
// are RM0008's (PM0056's for SysTick) in its recent revisions; the register and
// bit names in each reference find the place in any revision.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "manual_bits.h"
#include "stm32f10x.h"

namespace models {

using sim::Duration;

// Clock cycles of the reset clock (HSI, 8 MHz) in virtual time.
constexpr Duration hsi_cycles(std::int64_t n) { return Duration{9 * n}; }

struct Rig {
    explicit Rig(sim::BoardOptions options) : board(options) {}

    // Virtual time passing while the core leaves the bus alone.
    void wait(Duration d) { board.advance_to(board.now() + d); }

    sim::Board board;
    Duration mark{0};  // a moment a later step measures from
};

// A register with the name it is written as, for the messages.
struct Reg {
    reg32* reg;
    const char* name;
};
#define REG(r) (::models::Reg{&(r), #r})

using Step = std::function<void(Rig&)>;

inline Step write(Reg r, std::uint32_t value) {
    return [r, value](Rig&) { *r.reg = value; };
}

// A read for its effect on the device (a flag it clears).
inline Step read(Reg r) {
    return [r](Rig&) { static_cast<void>(static_cast<std::uint32_t>(*r.reg)); };
}

// Read-modify-write, as `reg |= bits` does.
inline Step set_bits(Reg r, std::uint32_t bits) {
    return [r, bits](Rig&) { *r.reg |= bits; };
}

inline Step expect(Reg r, std::uint32_t mask, std::uint32_t value) {
    return [r, mask, value](Rig&) {
        const std::uint32_t read = *r.reg;
        EXPECT_EQ(read & mask, value)
            << r.name << " read 0x" << std::hex << read << ", mask 0x" << mask;
    };
}
inline Step expect(Reg r, std::uint32_t value) { return expect(r, 0xFFFFFFFFu, value); }

// A counter read: each bus access takes a few cycles, so its value lies in a range.
inline Step expect_within(Reg r, std::uint32_t low, std::uint32_t high) {
    return [r, low, high](Rig&) {
        const std::uint32_t read = *r.reg;
        EXPECT_GE(read, low) << r.name;
        EXPECT_LE(read, high) << r.name;
    };
}

// Reads until the masked value shows, as a firmware wait loop does; a bounded
// number of reads, so a flag that never comes fails the case instead of hanging.
inline Step poll(Reg r, std::uint32_t mask, std::uint32_t value, int reads = 100'000) {
    return [r, mask, value, reads](Rig&) {
        std::uint32_t read = 0;
        for (int i = 0; i < reads; ++i) {
            read = *r.reg;
            if ((read & mask) == value) return;
        }
        ADD_FAILURE() << r.name << " never showed 0x" << std::hex << value << " under mask 0x"
                      << mask << " (last 0x" << read << ")";
    };
}

inline Step wait(Duration d) {
    return [d](Rig& rig) { rig.wait(d); };
}

inline Step mark() {
    return [](Rig& rig) { rig.mark = rig.board.now(); };
}

// Time since the mark lies in [at_least, at_most].
inline Step elapsed(Duration at_least, Duration at_most) {
    return [at_least, at_most](Rig& rig) {
        const Duration d = rig.board.now() - rig.mark;
        EXPECT_GE(d, at_least) << sim::format_time(d);
        EXPECT_LE(d, at_most) << sim::format_time(d);
    };
}

// The step faults the image's run with a message holding `message`.
inline Step faults(Step step, std::string message) {
    return [step = std::move(step), message = std::move(message)](Rig& rig) {
        try {
            step(rig);
            ADD_FAILURE() << "no fault; expected one naming \"" << message << "\"";
        } catch (const sim::FirmwareFault& fault) {
            EXPECT_NE(std::string(fault.what()).find(message), std::string::npos) << fault.what();
        }
    };
}

// Steps in order, from parts (a bring-up followed by what a case does with it).
inline std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Case {
    const char* name;     // the behaviour it pins
    const char* section;  // where the document states it
    std::vector<Step> steps;
    sim::BoardOptions options{};
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
inline std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

inline void run(const Case& c) {
    Rig rig(c.options);
    SCOPED_TRACE(std::string(c.name) + ", " + c.section);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        c.steps[i](rig);
        if (testing::Test::HasFailure()) return;  // later steps build on this one
    }
}

// One test per device; each row of its table is an instance named after its behaviour.
class Manual : public testing::TestWithParam<Case> {};

}  // namespace models

#define MODEL_CASES(Device, table)                                     \
    class Device : public ::models::Manual {};                         \
    TEST_P(Device, BehavesAsDocumented) { ::models::run(GetParam()); } \
    INSTANTIATE_TEST_SUITE_P(Cases, Device, ::testing::ValuesIn(table), ::models::case_name)
