// Draws the start-up screen through the firmware's driver on the virtual board
// and writes it as a picture and as text:
//   lcd-start-screen DIR     writes DIR/start.png and DIR/start.txt
#include <cstdio>
#include <fstream>
#include <iostream>

#include "lcd_support.h"
#include "png.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: lcd-start-screen DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    try {
        sim::Board board;
        const sim::Duration start = board.now();
        testing_support::bring_up_lcd();
        const sim::Duration cleared = board.now();
        testing_support::draw_start_screen();
        const sim::Duration drawn = board.now();
        auto& lcd = board.lcd();
        sim::write_png(dir / "start.png", sim::render_lcd(lcd, 6));
        std::ofstream(dir / "start.txt", std::ios::binary) << lcd.block_text();
        std::printf("bring-up and clear: %.3f ms, start screen: %.3f ms (%zu bytes)\n",
                    sim::seconds(cleared - start) * 1e3, sim::seconds(drawn - cleared) * 1e3,
                    lcd.log().size() - (6 + 2 + 504));
        // What single cells and a full redraw cost, once the picture is written.
        const auto time_ms = [&](const char* what, auto draw) {
            lcd.clear_log();
            const sim::Duration t0 = board.now();
            draw();
            std::printf("%s: %.3f ms (%zu bytes)\n", what, sim::seconds(board.now() - t0) * 1e3,
                        lcd.log().size());
        };
        using testing_support::text;
        time_ms("one Latin cell", [] { display_str(0, 0, text("A")); });
        time_ms("one Hanzi cell", [] { display_str(0, 0, text(testing_support::gb2312("电"))); });
        time_ms("42 Latin cells", [] {
            for (INT16U y = 0; y < 6; y += 2) display_str(0, y, text("0123456789ABCD"));
        });
        time_ms("the same screen again", [] {
            for (INT16U y = 0; y < 6; y += 2) display_str(0, y, text("0123456789ABCD"));
        });
    } catch (const std::exception& e) {
        std::cerr << "lcd-start-screen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
