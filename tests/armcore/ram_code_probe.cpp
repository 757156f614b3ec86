// A main that runs a function it has written into RAM, rewrites it with a byte,
// a halfword and a word store and runs it again after each: every rewrite must
// be what runs next. probe_result holds the four answers, one a byte.
#include "Charger.h"
#include "timebase.h"

void Logic(void) {}

volatile INT32U probe_result;

namespace {

constexpr INT16U kMovsR0 = 0x2000;  // movs r0, #imm8
constexpr INT16U kBxLr = 0x4770;

alignas(4) INT16U ram_code[4];

// Each store of the width asked for, as written.
void store_byte(INT8U value) {
    __asm volatile("strb %0, [%1]" : : "r"(value), "r"(ram_code) : "memory");
}
void store_halfword(INT16U value) {
    __asm volatile("strh %0, [%1]" : : "r"(value), "r"(ram_code) : "memory");
}
void store_word(INT32U value) {
    __asm volatile("str %0, [%1]" : : "r"(value), "r"(ram_code) : "memory");
}

INT32U run_ram_code() {
    __asm volatile("dsb\n\tisb" ::: "memory");
    using Function = INT32U (*)();
    return reinterpret_cast<Function>(reinterpret_cast<INT32U>(ram_code) | 1u)();
}

}  // namespace

int main(void) {
    store_word(INT32U{kBxLr} << 16 | kMovsR0 | 11u);
    const INT32U first = run_ram_code();
    store_halfword(kMovsR0 | 42u);
    const INT32U second = run_ram_code();
    store_byte(7u);  // the immediate alone
    const INT32U third = run_ram_code();
    store_word(INT32U{kBxLr} << 16 | kMovsR0 | 5u);
    const INT32U fourth = run_ram_code();
    probe_result = first | second << 8 | third << 16 | fourth << 24;
    for (;;) {
    }
}
