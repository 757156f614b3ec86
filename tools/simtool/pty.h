// A pseudo-terminal that carries USART1's output, so picocom, minicom or tio can
// watch the log live: `picocom /dev/pts/7`.
#pragma once

#include <cstdint>
#include <string>

namespace simtool {

class SerialPty {
public:
    // Throws std::runtime_error when no pseudo-terminal can be had.
    SerialPty();
    SerialPty(const SerialPty&) = delete;
    SerialPty& operator=(const SerialPty&) = delete;
    ~SerialPty();

    // The terminal's path, /dev/pts/N.
    const std::string& path() const { return path_; }
    // Never blocks: while nobody reads and the terminal's buffer is full, bytes
    // are dropped (and counted), as a serial line without a listener loses them.
    void write(std::uint8_t byte);
    std::uint64_t dropped() const { return dropped_; }

private:
    int master_ = -1;
    // Held open so that the line settings stay raw and a reader may come and go.
    int slave_ = -1;
    std::string path_;
    std::uint64_t dropped_ = 0;
};

}  // namespace simtool
