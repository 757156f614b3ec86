// Runs the charger image on the virtual board and prints its serial log, one line
// per log line with the virtual time at which the line began.
//   cellkeeper-sim [seconds]      (default 5 s of virtual time)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "cellkeeper-sim: the run length must be a positive number of seconds\n");
        return 2;
    }
    sim::Board board;
    std::string line;
    sim::Duration line_start{};
    board.usart1().set_listener([&](const sim::SerialByte& b) {
        if (line.empty()) line_start = b.start;
        if (b.value == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::printf("[%s] %s\n", sim::format_time(line_start).c_str(), line.c_str());
            line.clear();
            return;
        }
        line.push_back(static_cast<char>(b.value));
    });
    board.run_for(std::chrono::duration_cast<sim::Duration>(std::chrono::duration<double>(seconds)));
    if (board.fault()) {
        std::fprintf(stderr, "cellkeeper-sim: the image faulted: %s\n", board.fault()->c_str());
        return 1;
    }
    return 0;
}
