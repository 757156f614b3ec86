#include <gtest/gtest.h>

#include "board.h"

using namespace std::chrono_literals;

TEST(Startup, BannerArrives) {
    sim::Board board;
    board.run_for(1s);
    ASSERT_FALSE(board.fault()) << *board.fault();
    EXPECT_EQ(board.usart1().text().substr(0, 14), "\r\n Ambervolt \r\n");
}
