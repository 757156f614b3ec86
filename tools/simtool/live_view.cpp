/*
 * Runs the emulated board inside a terminal, in passes of 40 ms. Each pass reads the keys and
 * turns them into actions on the runner, advances virtual time towards the pacer's target within a
 * share of the pass, then draws the whole screen and sleeps out the rest. live_frame() builds that
 * screen as one string: the display or report at the left, the side panel beside it, the serial
 * log below and the status line last. The width helpers keep a line within the terminal's columns,
 * since one wrapped line would shift all that follows.
 */
#include "live_view.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "board_view.h"
#include "duration.h"
#include "pacer.h"
#include "pty.h"
#include "rig.h"
#include "terminal.h"

namespace simtool {

namespace {

// The steps of the + and - keys. 0 means no limit and stands last, so that + from 10000x leads to
// it.
constexpr std::array<double, 6> kSpeeds{1, 10, 100, 1000, 10000, 0};

std::string speed_name(double speed) {
    if (speed <= 0) return "max";
    char text[24];
    std::snprintf(text, sizeof text, "%gx", speed);
    return text;
}

// Cuts to whole milliseconds and lets the hours grow past 24: 3,723,004 ms is "1:02:03.004".
std::string clock_text(sim::Duration t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(ms / 3'600'000), static_cast<long long>(ms / 60'000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return text;
}

std::string led_text(const rig::Led& led) {
    // Both colours lit look orange, so this case has to be tested before the single ones.
    if (led.red && led.green) return "\x1b[38;5;208m●\x1b[0m orange";
    if (led.red) return "\x1b[38;5;196m●\x1b[0m red";
    if (led.green) return "\x1b[38;5;46m●\x1b[0m green";
    return "\x1b[38;5;240m○\x1b[0m off";
}

// Display columns of a UTF-8 string: Hanzi take two.
int text_width(const std::string& s) {
    int width = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++width, ++i;
        } else if ((c & 0xE0) == 0xC0) {
            ++width, i += 2;
        } else if ((c & 0xF0) == 0xE0) {
            // The box-drawing and block characters are narrow; CJK is wide.
            const unsigned code = (c & 0x0Fu) << 12 |
                                  (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                                  (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            // "│" is U+2502 and "█" U+2588, both below the limit and one column wide; a Hanzi such
            // as U+4E2D is above it and takes two.
            width += code >= 0x2E80 ? 2 : 1;
            i += 3;
        } else {
            width += 2, i += 4;
        }
    }
    return width;
}

// Display columns of a line with colour sequences (ESC [ ... m), which take none.
int visible_width(const std::string& s) {
    std::string plain;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Stops on the "m", which the outer loop then steps over. A sequence with another ending
        // would swallow text up to the next "m", so lines are measured before their erase sequence
        // is added.
        if (s[i] == '\x1b') {
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        plain.push_back(s[i]);
    }
    return text_width(plain);
}

// Cuts a coloured line at `width` columns: a line the terminal wrapped would push
// the top row off the screen.
std::string clip(const std::string& s, int width) {
    if (visible_width(s) <= width) return s;
    std::string out;
    int w = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\x1b') {
            const std::size_t end = s.find('m', i);
            const std::size_t stop = end == std::string::npos ? s.size() : end + 1;
            // Colour sequences are copied whole and cost no columns; one cut in half would spill
            // into the text after it.
            out.append(s, i, stop - i);
            i = stop;
            continue;
        }
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        const int cw = text_width(s.substr(i, len));
        // A wide character that would straddle the edge is left out, so the result can be one
        // column short: a width of 5 holds two Hanzi, 4 columns.
        if (w + cw > width) break;
        out.append(s, i, len);
        w += cw;
        i += len;
    }
    // The cut may have dropped the line's own reset, and its colours would run on into the rows
    // below.
    return out + "\x1b[0m";
}

std::string fit(const std::string& s, int width) {
    // Cut plain text (the log) at the width; pad to it.
    std::string out;
    int w = 0;
    for (std::size_t i = 0; i < s.size() && w < width; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Control bytes in the log, ESC among them, would move the cursor or break the row; the
        // printable rest of a sequence stays as text.
        if (c < 0x20 || c == 0x7F) continue;
        out.push_back(static_cast<char>(c));
        if ((c & 0xC0) != 0x80) ++w;
    }
    // A width of zero or less, as a very narrow terminal gives for the log, yields an empty
    // string.
    return out + std::string(static_cast<std::size_t>(std::max(0, width - w)), ' ');
}

// A newline ends a line rather than starting one: "a\nb\n" gives two lines, "a\n\nb" three with an
// empty one between, and empty text none.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Built afresh from the board for each frame. Its length varies with the image, since the screen
// text appears just for one with a display; live_frame() takes the row count from the result.
std::vector<std::string> side_panel(Runner& runner) {
    sim::Board& board = runner.board();
    std::vector<std::string> side;
    for (int bay = 0; bay < 2; ++bay)
        side.push_back("LED " + std::to_string(bay) + "  " + led_text(rig::led_of(board, bay)));
    side.emplace_back();
    for (int bay = 0; bay < 2; ++bay) {
        const BayReading r = read_bay(board, bay);
        char text[160];
        if (r.occupied) {
            std::snprintf(text, sizeof text, "Bay %d  %.3f V %+6.0f mA  %4.0f/%.0f mAh", bay,
                          r.volts, r.milliamps, r.charge_mAh, r.capacity_mAh);
        } else {
            std::snprintf(text, sizeof text, "Bay %d  empty", bay);
        }
        side.emplace_back(text);
        // Shown for an empty bay too, so the compare values stay visible with no cell in place.
        std::snprintf(text, sizeof text, "       charge %3u  discharge %3u", r.charge_compare,
                      r.discharge_compare);
        side.emplace_back(text);
    }
    if (runner.image().has_display()) {
        side.emplace_back();
        side.emplace_back("Screen text:");
        for (const auto& line : split_lines(runner.image().display->text(board)))
            side.push_back("│" + line + "│");
    }
    side.emplace_back();
    side.emplace_back("Keys: ←↑→↓ Enter Esc  the panel keys");
    side.emplace_back("      1 / 2  insert or remove a cell in bay 0 / 1");
    side.emplace_back("      + / -  speed   p  pause   q  quit");
    return side;
}

}  // namespace

// Starts by sending the cursor home instead of clearing the screen, and each row erases its own
// remainder, so a new frame overwrites the old one in place. It reads the runner and changes
// nothing on the terminal itself; the caller writes the string.
std::string live_frame(Runner& runner, int columns, int rows, const std::string& status) {
    sim::Board& board = runner.board();
    std::string out = "\x1b[H";
    std::vector<std::string> left;
    if (runner.image().has_display()) {
        const auto& display = *runner.image().display;
        const bool backlight = backlight_on(board);
        const std::string glass =
            backlight ? "\x1b[48;5;151m\x1b[38;5;235m" : "\x1b[48;5;108m\x1b[38;5;235m";
        left.push_back("┌" + [] {
            std::string s;
            for (int i = 0; i < ImageProfile::Display::kWidth; ++i) s += "─";
            return s;
        }() + "┐");
        // One character cell shows two pixels, one above the other, through half blocks: 48 pixel
        // rows become 24 text rows, 26 with the border. y + 1 stays in range because the height is
        // even.
        for (int y = 0; y < ImageProfile::Display::kHeight; y += 2) {
            std::string line = "│" + glass;
            for (int x = 0; x < ImageProfile::Display::kWidth; ++x) {
                const bool top = display.lit(board, x, y);
                const bool bottom = display.lit(board, x, y + 1);
                line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
            }
            left.push_back(line + "\x1b[0m│");
        }
        left.push_back("└" + std::string() + [] {
            std::string s;
            for (int i = 0; i < ImageProfile::Display::kWidth; ++i) s += "─";
            return s;
        }() + "┘");
    } else if (runner.image().report) {
        left.push_back("Latest report (" + runner.image().name + "):");
        for (const auto& line : runner.image().report(runner.log())) left.push_back(fit(line, 60));
    }
    // 84 pixels and two border columns make 86; report lines are fitted to 60, which leaves a gap
    // of 2.
    const int left_width = runner.image().has_display() ? ImageProfile::Display::kWidth + 2 : 62;
    const std::vector<std::string> side = side_panel(runner);
    const std::size_t top_rows = std::max(left.size(), side.size());
    std::vector<std::string> top;
    int needed_columns = 0;
    for (std::size_t i = 0; i < top_rows; ++i) {
        std::string line = i < left.size() ? left[i] : std::string();
        // Display rows fill the left width by construction and carry colour sequences that
        // text_width() would count as text, so they are taken as full. Rows below the left block
        // get the whole width in spaces, which keeps the side panel in its column.
        const int pad =
            left_width -
            (i < left.size() ? (runner.image().has_display() ? left_width : text_width(line)) : 0);
        line += std::string(static_cast<std::size_t>(std::max(0, pad)), ' ');
        if (i < side.size()) line += "  " + side[i];
        needed_columns = std::max(needed_columns, visible_width(line));
        top.push_back(std::move(line));
    }
    // The top block, the log's heading, a log line and the status line.
    const int needed_rows = static_cast<int>(top_rows) + 3;
    // The last terminal row is kept for the status line, so on a low terminal the top block is cut
    // at its end.
    int row = 0;
    for (std::size_t i = 0; i < top.size() && row < rows - 1; ++i, ++row)
        out += clip(top[i], columns) + "\x1b[K\r\n";
    // The serial log fills what is left, newest line last.
    if (row < rows - 2) {
        out += fit("── serial USART1 115200 8N1 ", columns) + "\x1b[K\r\n";
        ++row;
        const auto& log = runner.log();
        // With 40 rows and a top block of 26, the heading takes row 26 (from 0), `row` is 27 and
        // 12 log lines fit, rows 27 to 38. The condition above leaves at least one.
        const int lines = rows - 1 - row;
        const std::size_t first = log.size() > static_cast<std::size_t>(lines)
                                      ? log.size() - static_cast<std::size_t>(lines)
                                      : 0;
        for (std::size_t i = first; i < log.size(); ++i, ++row) {
            char stamp_text[24];
            std::snprintf(stamp_text, sizeof stamp_text, "%10.3f ", sim::seconds(log[i].start));
            out += "\x1b[38;5;244m" + std::string(stamp_text) + "\x1b[0m" +
                   fit(log[i].text, columns - 11) + "\x1b[K\r\n";
        }
        // A short log is filled up with blank rows, which wipe older text and keep the status line
        // at the bottom.
        for (; row < rows - 1; ++row) out += "\x1b[K\r\n";
    }
    std::string shown = status;
    if (columns < needed_columns || rows < needed_rows) {
        // The warning goes in front because fit() cuts from the right: on a narrow terminal the
        // size needed matters more than the rest.
        shown = " terminal " + std::to_string(columns) + " x " + std::to_string(rows) +
                " is too small: the view needs " + std::to_string(needed_columns) + " x " +
                std::to_string(needed_rows) + " |" + status;
    }
    // Padded to the full width so the inverse bar spans the row. No newline follows, as one on the
    // bottom row would scroll the screen.
    out += "\x1b[7m" + fit(shown, columns) + "\x1b[0m";
    return out;
}

// Returns 0 if the run's result is ok, otherwise 1. A finished run stays on screen until the
// operator quits.
int run_live(Runner& runner, const LiveOptions& options) {
    // A terminal left running for days: nothing here reads the board's records.
    runner.bound_board_records();
    RawTerminal term;
    KeyDecoder keys;
    Pacer pacer(options.speed);
    // Ties the present virtual time to the present wall time, from which the pacer's targets are
    // counted.
    pacer.anchor(runner.now());
    bool paused = false;
    bool quit = false;
    std::string notice;
    // The cell that keys 1 and 2 insert: the scenario's own for that bay, or default parameters
    // where it names none.
    std::array<sim::CellParams, 2> cells{};
    for (int bay = 0; bay < 2; ++bay)
        if (runner.scenario().cells[bay]) cells[bay] = *runner.scenario().cells[bay];

    using Clock = std::chrono::steady_clock;
    constexpr auto kFrame = std::chrono::milliseconds(40);
    auto escape_since = Clock::now();
    // Draws one frame with the given state in the status line. It serves both the loop and,
    // through show_state, a debugger halt. The size is asked for each time, so a resized terminal
    // is followed at the next frame.
    const auto draw = [&](const std::string& state) {
        std::string status = " " + runner.image().name + "  t=" + clock_text(runner.now()) +
                             "  speed " + speed_name(pacer.speed());
        if (state == "  running") {
            char achieved[32];
            std::snprintf(achieved, sizeof achieved, " (%.0fx)", pacer.achieved(runner.now()));
            // The speed reached is shown just for "max", where the speed name says nothing about
            // the actual pace.
            if (pacer.speed() <= 0) status += achieved;
        }
        status += state;
        if (runner.finished()) status += ": " + runner.result().reason;
        if (options.pty != nullptr) status += "  serial " + options.pty->path();
        if (!notice.empty()) status += "  | " + notice;
        const auto [columns, rows] = term.size();
        term.write(live_frame(runner, columns, rows, status));
    };
    // A debugger halting the core stops this loop inside runner.advance: the
    // frame of that moment stays up, saying so.
    if (options.show_state != nullptr)
        *options.show_state = [&](const std::string& state) { draw("  " + state); };
    while (!quit) {
        const auto frame_start = Clock::now();
        // Input.
        const std::string typed = term.read(0);
        if (!typed.empty()) keys.feed(typed);
        // The Esc key sends the same byte that starts an arrow key's sequence, so a lone one has
        // to wait. New input restarts the wait; with passes 40 ms apart, the first later pass
        // without input is past the 30 ms and flushes it as Esc.
        if (keys.escape_waiting()) {
            if (!typed.empty()) escape_since = frame_start;
            if (frame_start - escape_since > std::chrono::milliseconds(30)) keys.flush();
        }
        for (const KeyStroke& k : keys.take()) {
            // The key is held for 250 ms of virtual time, whatever the speed. After the end of the
            // run it does nothing.
            auto tap = [&](sim::Key key) {
                if (runner.finished()) return;
                Action a;
                a.kind = ActionKind::Tap;
                a.key = key;
                a.length = std::chrono::milliseconds(250);
                runner.act(a);
            };
            switch (k.key) {
                case TermKey::Up: tap(sim::Key::Up); break;
                case TermKey::Down: tap(sim::Key::Down); break;
                case TermKey::Left: tap(sim::Key::Left); break;
                case TermKey::Right: tap(sim::Key::Right); break;
                case TermKey::Enter: tap(sim::Key::Enter); break;
                case TermKey::Escape: tap(sim::Key::Esc); break;
                case TermKey::Char:
                    // In raw mode Ctrl-C can arrive as the byte 3 rather than as a signal, so it
                    // is taken as a quit here.
                    if (k.ch == 'q' || k.ch == 'Q' || k.ch == 3) {
                        quit = true;
                    } else if ((k.ch == '1' || k.ch == '2') && !runner.finished()) {
                        const int bay = k.ch - '1';
                        Action a;
                        a.bay = bay;
                        a.cell = cells[bay];
                        // One key does both: what is in the bay at this moment decides between
                        // inserting and removing.
                        a.kind = bay_occupied(runner.board(), bay) ? ActionKind::Remove
                                                                   : ActionKind::Insert;
                        try {
                            runner.act(a);
                            notice = std::string(a.kind == ActionKind::Insert
                                                     ? "cell inserted in bay "
                                                     : "cell removed from bay ") +
                                     std::to_string(bay);
                        } catch (const std::exception& e) {
                            // An action refused with an exception becomes a notice in the status
                            // line, and the view goes on.
                            notice = e.what();
                        }
                    } else if (k.ch == '+' || k.ch == '=' || k.ch == '-') {
                        // A speed from the command line that is not in the list counts as index 0:
                        // from 5x, + leads to 10x and - to 1x. At either end of the list the speed
                        // stays as it is.
                        auto it = std::find(kSpeeds.begin(), kSpeeds.end(), pacer.speed());
                        std::size_t index = it == kSpeeds.end()
                                                ? 0
                                                : static_cast<std::size_t>(it - kSpeeds.begin());
                        if (k.ch == '-' && index > 0) --index;
                        if (k.ch != '-' && index + 1 < kSpeeds.size()) ++index;
                        pacer.set_speed(kSpeeds[index], runner.now());
                    } else if (k.ch == 'p' || k.ch == ' ') {
                        paused = !paused;
                        // Anchored on both edges, so the wall time spent paused is not made up for
                        // afterwards.
                        pacer.anchor(runner.now());
                    }
                    break;
            }
        }
        // Virtual time, within the frame's share of the wall clock.
        if (!paused && !runner.finished()) {
            // 30 of the 40 ms go to the emulation, the rest to drawing and input.
            const auto budget_end = frame_start + kFrame * 3 / 4;
            if (pacer.speed() <= 0) {
                // The wall clock is looked at between steps, so a short step keeps the keys
                // responsive; one slow step can still overrun the budget.
                while (!runner.finished() && Clock::now() < budget_end)
                    runner.advance(runner.now() + std::chrono::milliseconds(50));
            } else {
                const sim::Duration target = pacer.target(runner.now(), {});
                while (!runner.finished() && runner.now() < target && Clock::now() < budget_end) {
                    // Steps of at most 20 ms of virtual time, the last one cut so that it ends on
                    // the target.
                    runner.advance(std::min(target, runner.now() + std::chrono::milliseconds(20)));
                }
            }
            // Too slow for the speed asked: run at what the machine gives.
            if (pacer.speed() > 0 &&
                runner.now() + std::chrono::seconds(1) < pacer.target(runner.now(), {})) {
                // More than one virtual second behind, the backlog is dropped; kept, it would be
                // chased at full load once the machine had time again.
                pacer.anchor(runner.now());
            }
        } else if (paused) {
            // Repeated in each paused pass, so the anchor moves along with the wall clock.
            pacer.anchor(runner.now());
        }
        draw(paused ? "  PAUSED" : runner.finished() ? "  ENDED" : "  running");
        // Counted from the start of the pass, so time already spent is not added to it; a pass
        // that overran goes straight on.
        std::this_thread::sleep_until(frame_start + kFrame);
    }
    // The function refers to locals of this call, so a halt shown after the return would reach
    // dead objects.
    if (options.show_state != nullptr) *options.show_state = nullptr;
    // A run that ended by itself keeps its own result; one still going gets this reason.
    if (!runner.finished())
        runner.stop("the operator quit the live view at " + stamp(runner.now()));
    return runner.result().ok ? 0 : 1;
}

}  // namespace simtool
