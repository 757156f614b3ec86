// The screen texts in the image, byte for byte: GB2312, zero-terminated within
// their 15-byte rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MENU.h"
#include "gb2312.h"

namespace {

// Checks the firmware's menu texts against readable UTF-8 originals. Each Table pairs one text
// array with the lines expected in it; the single parameterized test converts each line to GB2312
// and compares it with the matching row, padding included.
struct Table {
    const char* name;
    const INT8U (*rows)[15];
    std::vector<std::string> utf8;
};

void PrintTo(const Table& t, std::ostream* os) { *os << t.name; }

class TextTable : public ::testing::TestWithParam<Table> {};

TEST_P(TextTable, HoldsEachRowAsGb2312Bytes) {
    const Table& t = GetParam();
    // The expected list sets how many rows are read, so it must not be longer than the array.
    for (std::size_t r = 0; r < t.utf8.size(); ++r) {
        const std::string expected = testing_support::gb2312(t.utf8[r]);
        // Fourteen bytes leave room for the terminating zero. This must stop the test before the
        // padding below, where 15 - expected.size() is unsigned and would wrap for a longer text.
        ASSERT_LE(expected.size(), 14u) << t.name << " row " << r;
        // The explicit length keeps the zeros in the string, so bytes after the terminator are
        // compared too.
        const std::string row(reinterpret_cast<const char*>(t.rows[r]), 15);
        EXPECT_EQ(row, expected + std::string(15 - expected.size(), '\0'))
            << t.name << " row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Menu, TextTable,
    ::testing::Values(
        Table{"menu",
              menu,
              {"===系统功能===", "===状态监视===", "===充电功能===", "===PID 调整===",
               "===参数复制===", "===测试功能===", "===版本信息==="}},
        Table{"menu0",
              menu0,
              {"  状态监视    ", "  充电功能    ", "  PID 调整    ", "  参数复制    ",
               "  系统矫正    ", "  版本信息    ", "              "}},
        Table{"menu1",
              menu1,
              {"  电池电压    ", "  电池电流    ", "  电池温度    ", "  STM32 Vref  ",
               "  芯片温度    "}},
        Table{"menu5",
              menu5,
              {"  标准充电    ", "  快速充电    ", "  内阻检测    ", "  电池放电    ",
               "  修复电池    "}},
        Table{"menu4", menu4, {"  电压矫零    ", "  电流矫零    "}},
        Table{"menu2",
              menu2,
              {"电压环 P参数  ", "电压环 I参数  ", "电流环 P参数  ", "电流环 I参数  "}},
        Table{"menu3",
              menu3,
              {"F0: P=        ", "F1: I=        ", "F2: P=        ", "F3: I=        "}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
