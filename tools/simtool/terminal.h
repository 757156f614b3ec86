// The terminal of the live view: raw mode through termios, the alternate screen,
// and the keys as the live view knows them, decoded from the bytes a terminal
// (or tmux) sends.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <vector>

namespace simtool {

enum class TermKey { Up, Down, Left, Right, Enter, Escape, Char };

struct KeyStroke {
    TermKey key;
    char ch = 0;  // TermKey::Char
};

// Decodes a terminal's input. A lone ESC is the Escape key only once no byte
// has followed it for a moment (call flush() then); arrows come as ESC [ A or
// ESC O A.
class KeyDecoder {
public:
    void feed(const std::string& bytes);
    // An ESC left waiting becomes the Escape key.
    void flush();
    bool escape_waiting() const { return buffer_ == "\x1b"; }
    std::vector<KeyStroke> take();

private:
    std::string buffer_;
    std::vector<KeyStroke> keys_;
};

class RawTerminal {
public:
    // Throws std::runtime_error when standard input is not a terminal.
    RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    ~RawTerminal();

    // Bytes typed within `timeout_ms` (may be empty).
    std::string read(int timeout_ms);
    void write(const std::string& text);
    // Columns and rows.
    std::pair<int, int> size() const;

private:
    termios saved_{};
};

}  // namespace simtool
