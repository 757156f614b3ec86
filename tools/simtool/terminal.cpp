/*
 * Turns the terminal's raw bytes into key strokes and switches the terminal into and out of the
 * mode that delivers them. RawTerminal::read returns whatever bytes have arrived; the caller
 * passes them to KeyDecoder::feed and collects the strokes with take. A sequence may be split
 * between two reads, so the decoder keeps an unfinished tail until more bytes come or flush gives
 * it up.
 */
#include "terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace simtool {

void KeyDecoder::feed(const std::string& bytes) {
    buffer_ += bytes;
    std::size_t i = 0;
    while (i < buffer_.size()) {
        const char c = buffer_[i];
        if (c == '\x1b') {
            if (i + 1 >= buffer_.size()) break;  // wait: Escape, or the start of a sequence
            const char next = buffer_[i + 1];
            if (next == '[' || next == 'O') {
                // CSI or SS3: parameters, then a final byte in @..~.
                std::size_t j = i + 2;
                while (j < buffer_.size() && (buffer_[j] < 0x40 || buffer_[j] > 0x7E)) ++j;
                // No final byte yet: i still points at the ESC, so the whole sequence is kept and
                // scanned again on the next feed.
                if (j >= buffer_.size()) break;
                switch (buffer_[j]) {
                    case 'A': keys_.push_back({TermKey::Up}); break;
                    case 'B': keys_.push_back({TermKey::Down}); break;
                    case 'C': keys_.push_back({TermKey::Right}); break;
                    case 'D': keys_.push_back({TermKey::Left}); break;
                    case 'M':
                        if (next == 'O') keys_.push_back({TermKey::Enter});  // keypad Enter
                        break;
                    default: break;  // function keys and the like: ignored
                }
                i = j + 1;
                continue;
            }
            // ESC before any other byte is the Escape key; that byte is then decoded by itself.
            keys_.push_back({TermKey::Escape});
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            keys_.push_back({TermKey::Enter});
            // CR LF from some terminals is one Enter.
            if (c == '\r' && i + 1 < buffer_.size() && buffer_[i + 1] == '\n') ++i;
        } else {
            keys_.push_back({TermKey::Char, c});
        }
        ++i;
    }
    buffer_.erase(0, i);
}

void KeyDecoder::flush() {
    if (buffer_.empty()) return;
    // An unfinished sequence such as ESC [ also becomes one Escape, and the rest of it is dropped.
    if (buffer_[0] == '\x1b') keys_.push_back({TermKey::Escape});
    buffer_.clear();
}

std::vector<KeyStroke> KeyDecoder::take() {
    std::vector<KeyStroke> out;
    out.swap(keys_);
    return out;
}

RawTerminal::RawTerminal() {
    // Throws before anything is changed, because the destructor doesn't run for an object whose
    // constructor threw.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) {
        throw std::runtime_error("interactive needs a terminal on standard input");
    }
    termios raw = saved_;
    // Without ISIG, Ctrl-C arrives as a byte and raises no signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | ISTRIP);
    // With both at zero a read returns at once even when there is no input. The loop in read()
    // relies on this after exactly 256 bytes; waiting is left to poll.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // Alternate screen, cursor hidden, screen cleared.
    write("\x1b[?1049h\x1b[?25l\x1b[2J");
}

RawTerminal::~RawTerminal() {
    write("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::string RawTerminal::read(int timeout_ms) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    std::string out;
    if (poll(&fd, 1, timeout_ms) <= 0) return out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (n < static_cast<ssize_t>(sizeof buffer)) break;
    }
    return out;
}

void RawTerminal::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        // Gives up on an error and drops the rest of the text; a partial write just continues.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

std::pair<int, int> RawTerminal::size() const {
    winsize ws{};
    // The fixed size serves when output is no terminal or reports zero columns.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
    return {100, 40};
}

}  // namespace simtool
