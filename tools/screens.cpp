// Pictures of every screen of the charger, each made by the virtual board running
// the image from reset through a scenario of keys, pin voltages and cells:
//   cellkeeper-screens DIR [PAGE]   writes DIR/<name>.png for every screen and, with
//                                   PAGE, the gallery page that shows them
//   cellkeeper-screens --check DIR PAGE
//                                   fails when the committed pictures or page are not
//                                   exactly what the scenarios make now
//   cellkeeper-screens --keys PNG KEY...
//                                   one picture after the keys named (ESC, ENTER,
//                                   RIGHT, LEFT, DOWN, UP), its text on stdout
//   cellkeeper-screens --list       names the screens
// The image's state is static, so each scenario runs in a process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "png.h"
#include "screen.h"

namespace {

using namespace std::chrono_literals;
using sim::AnalogInput;
using sim::Key;

// The operator's side of the board: keys pressed for one report each, inputs set
// in millivolts as the charger reads them back at the pin.
class Panel {
public:
    explicit Panel(sim::Board& board) : board_(board) {}

    // Until the second scan: the first pass has drawn the start screen.
    void boot() { scans(2); }

    void scans(int n) {
        const int target = board_.keypad().scans() + n;
        if (!board_.run_until([&] { return board_.keypad().scans() >= target; }, 60s) ||
            board_.fault()) {
            throw std::runtime_error(
                board_.fault().value_or("the menu task stopped scanning the keys"));
        }
    }
    void tap(Key key, int times = 1) {
        for (int i = 0; i < times; ++i) {
            board_.keypad().press(key);
            scans(2);
            board_.keypad().release(key);
            scans(1);
        }
    }
    void keys(std::initializer_list<Key> sequence) {
        for (Key key : sequence) tap(key);
    }
    void run(sim::Duration d) {
        board_.run_for(d);
        if (board_.fault()) throw std::runtime_error(*board_.fault());
    }
    // The centre of the first ADC code that reads back as `millivolts` at the pin.
    void set_pin(AnalogInput input, int millivolts) {
        board_.analog().set_voltage(input, std::ceil(millivolts * 4096.0 / 3300.0) * 3.3 / 4096.0);
    }
    sim::Board& board() { return board_; }

private:
    sim::Board& board_;
};

struct Shot {
    const char* name;     // file name without .png
    const char* section;  // heading of the gallery page it is shown under
    const char* title;
    const char* caption;
    std::function<void(Panel&)> scenario;  // from reset
};

constexpr Key E = Key::Enter, X = Key::Esc, U = Key::Up, D = Key::Down, L = Key::Left;

// Bay inputs as the status screens show them: bay 0 reads 1850 mV and 180 mA
// charging, bay 1 980 mV and 180 mA discharging.
void set_bays(Panel& p) {
    p.board().release_bay_inputs(0);
    p.board().release_bay_inputs(1);
    p.set_pin(AnalogInput::Voltage0, 1862);
    p.set_pin(AnalogInput::Voltage1, 980);
    p.set_pin(AnalogInput::Current0, 1817);
    p.set_pin(AnalogInput::Current1, 1552);
    p.set_pin(AnalogInput::Temp0, 1100);
    p.set_pin(AnalogInput::Temp1, 1350);
}

// Opens a status or calibration screen and lets a measurement refresh pass.
void open_measurements(Panel& p, std::initializer_list<Key> keys) {
    set_bays(p);
    p.keys(keys);
    p.scans(25);
}

void insert_cells(Panel& p, double charge0, double charge1, double capacity_mAh = 1800,
                  double ohm0 = 0.060, double ohm1 = 0.060) {
    p.board().bay(0).insert(sim::Cell{{.capacity_mAh = capacity_mAh,
                                       .state_of_charge = charge0,
                                       .internal_resistance_ohm = ohm0}});
    p.board().bay(1).insert(sim::Cell{{.capacity_mAh = capacity_mAh,
                                       .state_of_charge = charge1,
                                       .internal_resistance_ohm = ohm1}});
}

std::vector<Shot> shots() {
    return {
        {"01-start", "Start and menus", "Start screen",
         "After reset: the maker's name and brand over \"intelligent charger\"; ENTER opens the "
         "main menu.",
         [](Panel&) {}},
        {"02-main-menu", "Start and menus", "Main menu",
         "The first entry highlighted; the window shows two rows.", [](Panel& p) { p.keys({E}); }},
        {"03-main-menu-last", "Start and menus", "Main menu, last entry",
         "Five presses of DOWN: the window has followed the highlight to the version entry.",
         [](Panel& p) {
             p.keys({E});
             p.tap(D, 5);
         }},
        {"04-main-menu-after-version", "Start and menus", "Main menu after the version screen",
         "ESC from the version screen: its entry highlighted above the blank row.",
         [](Panel& p) {
             p.keys({E});
             p.tap(D, 5);
             p.keys({E, X});
         }},
        {"05-status-menu", "Start and menus", "Status-monitor menu",
         "Battery voltage, current, temperature, Vref, chip temperature.",
         [](Panel& p) {
             p.keys({E, E});
         }},
        {"06-charge-menu", "Start and menus", "Charge-function menu",
         "Standard charge, fast charge, internal-resistance test, discharge, repair.",
         [](Panel& p) {
             p.keys({E, D, E});
         }},
        {"07-calibration-menu", "Start and menus", "Calibration menu",
         "Voltage zeroing and current zeroing.",
         [](Panel& p) {
             p.keys({E, D, D, D, D, E});
         }},
        {"08-parameter-copy", "Start and menus", "Parameter copy",
         "Only the title is drawn; the main-menu rows stay below it.",
         [](Panel& p) {
             p.keys({E, D, D, D, E});
         }},
        {"09-version", "Start and menus", "Version information", "Hardware V1.00, software V0.07.",
         [](Panel& p) {
             p.keys({E});
             p.tap(D, 5);
             p.keys({E});
         }},

        {"10-status-voltage", "Status monitor", "Battery voltage",
         "Bay 0 at 1850 mV, bay 1 at 980 mV.",
         [](Panel& p) {
             open_measurements(p, {E, E, E});
         }},
        {"11-status-current", "Status monitor", "Battery current",
         "Bay 0 charging at 180 mA, bay 1 discharging at 180 mA.",
         [](Panel& p) {
             open_measurements(p, {E, E, D, E});
         }},
        {"12-status-temperature", "Status monitor", "Battery temperature",
         "The voltage at each bay's temperature-sensor input.",
         [](Panel& p) {
             open_measurements(p, {E, E, D, D, E});
         }},
        {"13-status-vref", "Status monitor", "STM32 Vref", "The chip's internal reference, 1.2 V.",
         [](Panel& p) {
             p.set_pin(AnalogInput::Vrefint, 1200);
             open_measurements(p, {E, E, D, D, D, E});
         }},
        {"14-status-chip-temperature", "Status monitor", "Chip temperature",
         "From the chip's own sensor.",
         [](Panel& p) {
             open_measurements(p, {E, E, D, D, D, D, E});
         }},

        {"15-calibration-voltage", "Calibration", "Voltage zeroing",
         "The bay voltages with the fixed offsets taken out.",
         [](Panel& p) {
             open_measurements(p, {E, D, D, D, D, E, E});
         }},
        {"16-calibration-current", "Calibration", "Current zeroing",
         "Measured afresh on every 45 ms pass.",
         [](Panel& p) {
             open_measurements(p, {E, D, D, D, D, E, D, E});
         }},

        {"17-pid-browse", "PID adjustment", "PID screen, browsing",
         "Item F0, the voltage loop's P parameter.",
         [](Panel& p) {
             p.keys({E, D, D, E});
         }},
        {"18-pid-edit", "PID adjustment", "PID screen, editing",
         "Editing: the cursor on the units digit after three steps of 1.00. The value is stored "
         "nowhere.",
         [](Panel& p) {
             p.keys({E, D, D, E, E, L, L, U, U, U});
         }},
        {"19-pid-browse-edited", "PID adjustment", "PID screen, browsing an edited value",
         "ESC keeps the edited value; browsing shows it under every item, the cursor on the name "
         "line.",
         [](Panel& p) {
             p.keys({E, D, D, E, E, L, L, L, U, U, X, D, D, D});
         }},

        {"20-standard-charge", "Charge functions", "Standard charge",
         "Two cells charging at 180 mA, half a minute after the screen was opened; the red LEDs "
         "flash.",
         [](Panel& p) {
             insert_cells(p, 0.5, 0.5);
             p.keys({E, D, E, E});
             p.run(30s);
         }},
        {"21-standard-charge-full", "Charge functions", "Standard charge, both cells full",
         "The charges ended by voltage; the red LEDs are steady and the bays are probed on every "
         "pass.",
         [](Panel& p) {
             insert_cells(p, 0.97, 0.97, 100);
             p.keys({E, D, E, E});
             p.run(7min);
         }},
        {"22-fast-charge", "Charge functions", "Fast charge",
         "Not started from this screen: a notice, and nothing runs.",
         [](Panel& p) {
             p.keys({E, D, E, D, E});
         }},
        {"23-internal-resistance", "Charge functions", "Internal-resistance test",
         "Both bays tested on the 18th pass: 85 and 40 mOhm cells.",
         [](Panel& p) {
             insert_cells(p, 0.5, 0.5, 1800, 0.085, 0.040);
             p.keys({E, D, E, D, D, E});
             p.scans(20);
         }},
        {"24-internal-resistance-empty-bay", "Charge functions",
         "Internal-resistance test, bay 1 empty", "No cell in bay 1.",
         [](Panel& p) {
             p.board().bay(0).insert(
                 sim::Cell{{.state_of_charge = 0.5, .internal_resistance_ohm = 0.085}});
             p.keys({E, D, E, D, D, E});
             p.scans(20);
         }},
        {"25-discharge", "Charge functions", "Battery discharge",
         "Two cells discharging at 180 mA, a minute and a half in; the field shows the one's "
         "complement of the reading, one less than its magnitude.",
         [](Panel& p) {
             insert_cells(p, 0.8, 0.8);
             p.keys({E, D, E, D, D, D, E});
             p.run(90s);
         }},
        {"26-battery-repair", "Charge functions", "Battery repair",
         "Not finished: a notice, and nothing runs.",
         [](Panel& p) {
             p.keys({E, D, E, D, D, D, D, E});
         }},
    };
}

// Runs one scenario on a fresh board and writes its picture; the screen text
// goes to `out`, one line each.
int run_shot(const Shot& shot, const std::filesystem::path& dir, int out) {
    try {
        sim::Board board;
        Panel panel(board);
        panel.boot();
        shot.scenario(panel);
        panel.run(10ms);  // lets the last pass finish drawing
        auto& lcd = board.lcd();
        sim::write_png(dir / (std::string(shot.name) + ".png"), sim::render_lcd(lcd, 4));
        const sim::ScreenText screen = sim::read_screen(lcd);
        std::string text = screen.text();
        if (screen.cursor) {
            text += "(cursor: column " + std::to_string(screen.cursor->column) + " of line " +
                    std::to_string(screen.cursor->line + 1) + ")\n";
        }
        if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << shot.name << ": " << e.what() << "\n";
        return 1;
    }
}

// The screen text a child process wrote, or nothing when it failed.
std::string shoot(const Shot& shot, const std::filesystem::path& dir, bool& ok) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(fds[0]);
        const int code = run_shot(shot, dir, fds[1]);
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

// The gallery page, with the pictures of dir linked relative to the page's folder.
std::string page_text(const std::filesystem::path& page, const std::filesystem::path& dir,
                      const std::vector<Shot>& all, const std::vector<std::string>& texts) {
    std::ostringstream md;
    const auto rel = std::filesystem::relative(std::filesystem::absolute(dir),
                                               std::filesystem::absolute(page).parent_path())
                         .generic_string();
    md << "# Screens\n\n"
       << "Every screen of `cellkeeper` as the virtual board's LCD shows it, each made by running\n"
       << "the image from reset through a scenario of keys, pin voltages and cells\n"
       << "(`tools/screens.cpp`; `cmake --build --preset host --target gallery` makes them\n"
       << "again). Under each picture, the text the screen reader takes from the display memory.\n"
       << "The display is never cleared: a line a screen does not draw keeps what was there.\n";
    std::string section;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].section != section) {
            section = all[i].section;
            md << "\n## " << section << "\n";
        }
        md << "\n### " << all[i].title << "\n\n"
           << all[i].caption << "\n\n"
           << "![" << all[i].title << "](" << rel << "/" << all[i].name << ".png)\n\n"
           << "```text\n"
           << texts[i] << "```\n";
    }
    return md.str();
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kUsage =
    "usage: cellkeeper-screens DIR [PAGE]      every screen as DIR/<name>.png, and the gallery "
    "page\n"
    "       cellkeeper-screens --check DIR PAGE  fails unless DIR and PAGE are what the "
    "scenarios make\n"
    "       cellkeeper-screens --keys PNG KEY... one picture after the keys (ESC, ENTER, RIGHT,\n"
    "                                            LEFT, DOWN, UP), its text on stdout\n"
    "       cellkeeper-screens --list            names the screens\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Shot> all = shots();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--list") {
        for (const auto& shot : all) std::printf("%s\t%s\n", shot.name, shot.title);
        return 0;
    }
    if (args.size() >= 2 && args[0] == "--keys") {
        std::vector<Key> keys;
        for (std::size_t i = 2; i < args.size(); ++i) {
            const auto key = sim::key_from_name(args[i]);
            if (!key) {
                std::cerr << "cellkeeper-screens: no key named " << args[i] << "\n";
                return 2;
            }
            keys.push_back(*key);
        }
        const std::filesystem::path png = args[1];
        const std::string name = png.stem().string();
        const Shot shot{name.c_str(), "", "", "", [&keys](Panel& p) {
                            for (Key key : keys) p.tap(key);
                        }};
        return run_shot(shot, png.parent_path().empty() ? "." : png.parent_path(), STDOUT_FILENO);
    }
    const bool check = !args.empty() && args[0] == "--check";
    // An option it does not know is refused, never taken for a folder to write into.
    const bool unknown_option = !check && !args.empty() && args[0].starts_with('-');
    if (unknown_option || (check ? args.size() != 3 : (args.empty() || args.size() > 2))) {
        if (unknown_option) std::cerr << "cellkeeper-screens: unknown option " << args[0] << "\n";
        std::cerr << kUsage;
        return 2;
    }
    const std::filesystem::path dir = check ? args[1] : args[0];
    std::filesystem::path out = dir;
    if (check) {
        std::string temp =
            (std::filesystem::temp_directory_path() / "cellkeeper-screens-XXXXXX").string();
        if (mkdtemp(temp.data()) == nullptr) {
            std::cerr << "cellkeeper-screens: no temporary folder\n";
            return 1;
        }
        out = temp;
    }
    std::filesystem::create_directories(out);
    std::vector<std::string> texts;
    int failed = 0;
    for (const auto& shot : all) {
        bool ok = false;
        texts.push_back(shoot(shot, out, ok));
        if (!ok) ++failed;
    }
    if (failed != 0) {
        std::cerr << "cellkeeper-screens: " << failed << " of " << all.size()
                  << " screens failed\n";
        return 1;
    }
    if (!check) {
        if (args.size() == 2)
            std::ofstream(args[1], std::ios::binary) << page_text(args[1], dir, all, texts);
        std::printf("%zu screens written to %s\n", all.size(), dir.string().c_str());
        return 0;
    }
    int stale = 0;
    for (const auto& shot : all) {
        const std::string name = std::string(shot.name) + ".png";
        if (file_bytes(out / name) != file_bytes(dir / name)) {
            std::cerr << "stale: " << (dir / name).string() << "\n";
            ++stale;
        }
    }
    if (page_text(args[2], dir, all, texts) != file_bytes(args[2])) {
        std::cerr << "stale: " << args[2] << "\n";
        ++stale;
    }
    std::filesystem::remove_all(out);
    if (stale != 0) {
        std::cerr << "cellkeeper-screens: make them again with the gallery target\n";
        return 1;
    }
    std::printf("%zu screens and the page are up to date\n", all.size());
    return 0;
}
