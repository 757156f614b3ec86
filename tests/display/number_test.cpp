// The number fields: what each call writes from buf[0] on, and that nothing
// outside the field changes. '#' stands for the template's own text.
#include <gtest/gtest.h>

#include <string>

#include "lcd5110.h"

namespace {

enum class Op { Signed, Unsigned };

struct Field {
    Op op;
    std::uint32_t value;  // sprfi takes its low 16 bits as two's complement
    INT8U dot, len;
    const char* written;  // the buffer afterwards, up to the first untouched '#'
};

std::string format(const Field& f) {
    std::string buf(12, '#');
    auto* p = reinterpret_cast<INT8U*>(buf.data());
    if (f.op == Op::Signed) {
        sprfi(p, static_cast<INT16U>(f.value), f.dot, f.len);
    } else {
        sprfu(p, f.value, f.dot, f.len);
    }
    return buf;
}

std::uint32_t neg(int v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(v)); }

}  // namespace

TEST(NumberFields, WriteRightAlignedDigitsPointAndSignInsideTheirField) {
    const Field cases[] = {
        {Op::Signed, 1850, 3, 4, "1.850"},
        {Op::Signed, 100, 3, 4, "0.100"},
        {Op::Signed, 5, 3, 4, "0.005"},
        {Op::Signed, 0, 3, 4, "0.000"},
        {Op::Signed, 0xFFFF, 3, 4, "-0.001"},
        {Op::Signed, neg(-1850), 3, 4, "-1.850"},
        {Op::Signed, 0x8000, 3, 4, "-2.768"},
        {Op::Signed, 5, 0, 4, "    5"},
        {Op::Signed, 0, 0, 4, "    0"},
        {Op::Signed, 1000, 0, 4, " 1000"},
        {Op::Signed, 10000, 0, 4, " 0000"},
        {Op::Signed, neg(-5), 0, 4, " -   5"},
        {Op::Signed, neg(-250), 0, 4, " - 250"},
        {Op::Unsigned, 1850, 3, 4, "1.850"},
        {Op::Unsigned, 5, 3, 4, "0.005"},
        {Op::Unsigned, 253, 1, 3, "25.3"},
        {Op::Unsigned, 53, 1, 3, " 5.3"},
        {Op::Unsigned, 3, 1, 3, " 0.3"},
        {Op::Unsigned, 7, 0, 4, "   7"},
        {Op::Unsigned, 0, 0, 4, "   0"},
        {Op::Unsigned, 36000, 0, 4, "6000"},
        {Op::Unsigned, 1850, 2, 5, " 18.50"},
        {Op::Unsigned, 100, 2, 5, "  1.00"},
        {Op::Unsigned, 1850, 4, 4, ".1850"},
        {Op::Unsigned, 4294967295u, 0, 10, "4294967295"},
        // More decimals than digits: the value to len decimals, truncated, in the
        // field of dot == len; never digits without their point.
        {Op::Unsigned, 1850, 5, 4, ".0185"},
        {Op::Unsigned, 5, 4, 3, ".000"},
        {Op::Unsigned, 4294967295u, 12, 4, ".0042"},
        {Op::Signed, 1850, 5, 4, ".0185"},
        {Op::Signed, neg(-1850), 5, 4, "-.0185"},
        {Op::Signed, 0x8000, 7, 4, "-.0032"},
    };
    for (const auto& c : cases) {
        const std::string want =
            std::string(c.written) + std::string(12 - std::string(c.written).size(), '#');
        EXPECT_EQ(format(c), want) << (c.op == Op::Signed ? "sprfi(" : "sprfu(") << c.value << ", "
                                   << int(c.dot) << ", " << int(c.len) << ")";
    }
}
