// Pictures of every screen of the charger, each the last frame of a scenario
// (scenarios/gallery/<name>.toml) run on the virtual board from reset:
//   cellkeeper-screens DIR [PAGE]   writes DIR/<name>.png for every screen and, with
//                                   PAGE, the gallery page that shows them
//   cellkeeper-screens --check DIR PAGE
//                                   fails when the committed pictures or page are not
//                                   exactly what the scenarios make now
//   cellkeeper-screens --keys PNG KEY...
//                                   one picture after the keys named (ESC, ENTER,
//                                   RIGHT, LEFT, DOWN, UP), its text on stdout
//   cellkeeper-screens --list       names the screens
// --scenarios DIR, first, reads the scenarios from DIR. The image's state is
// static, so each scenario runs in a process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "png.h"
#include "screen.h"
#include "simtool/cellkeeper_image.h"
#include "simtool/runner.h"
#include "simtool/scenario.h"

namespace {

// Holds pointers to string literals, so a Shot can be copied freely and stays valid for the whole
// run. The strings go into file names, page links and Markdown exactly as written, with no
// escaping.
struct Shot {
    const char* name;     // of the picture and of its scenario, without .png or .toml
    // page_text starts a heading whenever this differs from the previous entry's section, so the
    // entries of one section must stand next to each other. An entry placed apart from its group
    // would make the same heading appear twice.
    const char* section;  // heading of the gallery page it is shown under
    const char* title;
    const char* caption;
};

// The order here is the order on the page, and position i in this list is also position i in the
// texts main collects.
std::vector<Shot> shots() {
    return {
        {"01-start", "Start and menus", "Start screen",
         "After reset: the maker's name and brand over \"intelligent charger\"; ENTER opens the "
         "main menu."},
        {"02-main-menu", "Start and menus", "Main menu",
         "The first entry highlighted; the window shows two rows."},
        {"03-main-menu-last", "Start and menus", "Main menu, last entry",
         "Five presses of DOWN: the window has followed the highlight to the version entry."},
        {"04-main-menu-after-version", "Start and menus", "Main menu after the version screen",
         "ESC from the version screen: its entry highlighted above the blank row."},
        {"05-status-menu", "Start and menus", "Status-monitor menu",
         "Battery voltage, current, temperature, Vref, chip temperature."},
        {"06-charge-menu", "Start and menus", "Charge-function menu",
         "Standard charge, fast charge, internal-resistance test, discharge, repair."},
        {"07-calibration-menu", "Start and menus", "Calibration menu",
         "Voltage zeroing and current zeroing."},
        {"08-parameter-copy", "Start and menus", "Parameter copy",
         "Only the title is drawn; the main-menu rows stay below it."},
        {"09-version", "Start and menus", "Version information", "Hardware V1.00, software V0.07."},

        {"10-status-voltage", "Status monitor", "Battery voltage",
         "Bay 0 at 1850 mV, bay 1 at 980 mV."},
        {"11-status-current", "Status monitor", "Battery current",
         "Bay 0 charging at 180 mA, bay 1 discharging at 180 mA."},
        {"12-status-temperature", "Status monitor", "Battery temperature",
         "The voltage at each bay's temperature-sensor input."},
        {"13-status-vref", "Status monitor", "STM32 Vref", "The chip's internal reference, 1.2 V."},
        {"14-status-chip-temperature", "Status monitor", "Chip temperature",
         "From the chip's own sensor."},

        {"15-calibration-voltage", "Calibration", "Voltage zeroing",
         "The bay voltages with the fixed offsets taken out."},
        {"16-calibration-current", "Calibration", "Current zeroing",
         "Measured afresh on every 45 ms pass."},

        {"17-pid-browse", "PID adjustment", "PID screen, browsing",
         "Item F0, the voltage loop's P parameter."},
        {"18-pid-edit", "PID adjustment", "PID screen, editing",
         "Editing: the cursor on the units digit after three steps of 1.00. The value is stored "
         "nowhere."},
        {"19-pid-browse-edited", "PID adjustment", "PID screen, browsing an edited value",
         "ESC keeps the edited value; browsing shows it under every item, the cursor on the name "
         "line."},

        {"20-standard-charge", "Charge functions", "Standard charge",
         "Two cells charging at 180 mA, half a minute after the screen was opened; the red LEDs "
         "flash."},
        {"21-standard-charge-full", "Charge functions", "Standard charge, both cells full",
         "The charges ended by voltage; the red LEDs are steady and the bays are probed on every "
         "pass."},
        {"22-fast-charge", "Charge functions", "Fast charge",
         "Not started from this screen: a notice, and nothing runs."},
        {"23-internal-resistance", "Charge functions", "Internal-resistance test",
         "Both bays tested on the 18th pass: 85 and 40 mOhm cells."},
        {"24-internal-resistance-empty-bay", "Charge functions",
         "Internal-resistance test, bay 1 empty", "No cell in bay 1."},
        {"25-discharge", "Charge functions", "Battery discharge",
         "Two cells discharging at 180 mA, a minute and a half in; the field shows the discharge "
         "current (the loop settles at 181 mA)."},
        {"26-battery-repair", "Charge functions", "Battery repair",
         "Not finished: a notice, and nothing runs."},
    };
}

// Runs a scenario on a fresh board and writes the picture of its last frame; the
// screen text goes to `out`, one line each.
int run_shot(const simtool::Scenario& scenario, const std::string& name,
             const std::filesystem::path& dir, int out, const std::string& elf) {
    try {
        const auto image = simtool::cellkeeper_profile();
        simtool::Runner runner(scenario, image, elf);
        runner.run_to_end();
        // A run that ends badly is turned into an exception, so its reason is reported under the
        // shot's name by the same handler as every other failure.
        if (!runner.result().ok) throw std::runtime_error(runner.result().reason);
        auto& lcd = runner.board().lcd();
        sim::write_png(dir / (name + ".png"), sim::render_lcd(lcd, 4));
        const sim::ScreenText screen = sim::read_screen(lcd, runner.board().core());
        std::string text = screen.text();
        if (screen.cursor) {
            text += "(cursor: column " + std::to_string(screen.cursor->column) + " of line " +
                    std::to_string(screen.cursor->line + 1) + ")\n";
        }
        // The text goes out unbuffered, which matters in a child of shoot: it leaves through
        // _exit, and that would drop anything still waiting in a stdio buffer. A short write
        // counts as a failure.
        if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return 1;
    }
}

// The keys of --keys as a scenario: each held until the second scan reports it
// and let go for one more scan, as the gallery's scenarios press them.
std::string keys_scenario(const std::vector<std::string>& keys) {
    // The scan counts add up to 3 plus 3 for each key: no keys give 2 + 1, and one key gives 2 + 1
    // + 2 + 1 = 6, followed by the 10 ms before the end. Key names go between the quotes
    // unescaped, so main passes the names from sim::key_name and not the raw arguments.
    std::string toml = "[[event]]\nafter_scans = 2\nnote = \"start screen\"\n";
    for (const auto& key : keys) {
        toml += "[[event]]\nafter_scans = 1\npress = \"" + key + "\"\n";
        toml += "[[event]]\nafter_scans = 2\nrelease = \"" + key + "\"\n";
    }
    return toml +
           "[[event]]\nafter_scans = 1\nnote = \"drawn\"\n[[event]]\nafter = \"10 ms\"\nend = "
           "true\n";
}

// The screen text a child process wrote, or nothing when it failed.
std::string shoot(const Shot& shot, const std::filesystem::path& scenarios,
                  const std::filesystem::path& dir, const std::string& elf, bool& ok) {
    // The pipe has to exist before the fork, so that parent and child each inherit both ends and
    // can close the one they do not use.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Empties the stdio buffers before the process is duplicated; otherwise the child would start
    // with a copy of any pending output and could print it a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(fds[0]);
        // Starts as a failure, so a scenario that does not load leaves with 1 without run_shot
        // ever being entered.
        int code = 1;
        try {
            // The scenario is loaded while the arguments are evaluated, before the try block
            // inside run_shot begins, so its errors have to be caught here.
            code = run_shot(simtool::load_scenario(scenarios / (std::string(shot.name) + ".toml")),
                            shot.name, dir, fds[1], elf);
        } catch (const simtool::ScenarioError& e) {
            std::cerr << e.what() << "\n";
        }
        close(fds[1]);
        // Ends the child at once, without the exit handlers and static destructors it inherited
        // from the parent, and keeps it from returning into main's loop over the shots.
        _exit(code);
    }
    // The parent must give up its own writing end: while any copy of it stays open, the read below
    // never sees the end of the data and would wait forever.
    close(fds[1]);
    std::string text;
    char buf[256];
    // Reads to the end before waiting for the child. The other way round, a text larger than the
    // pipe can hold would block the child in write while the parent blocked in waitpid.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Collects the exit status and also frees the finished child's process entry.
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit code and counts as failed, even if part of its text
    // arrived.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

// The gallery page, with the pictures of dir linked relative to the page's folder.
std::string page_text(const std::filesystem::path& page, const std::filesystem::path& dir,
                      const std::vector<Shot>& all, const std::vector<std::string>& texts) {
    std::ostringstream md;
    // Both paths are made absolute first, because a bare page name such as screens.md has an empty
    // parent path. With the page at docs/screens.md and the pictures in docs/gallery, rel is
    // "gallery" and a link reads gallery/01-start.png.
    const auto rel = std::filesystem::relative(std::filesystem::absolute(dir),
                                               std::filesystem::absolute(page).parent_path())
                         .generic_string();
    md << "# Screens\n\n"
       << "Every screen of `cellkeeper` as the virtual board's LCD shows it, each the last frame\n"
       << "of a scenario of keys, pin voltages and cells run from reset\n"
       << "(`scenarios/gallery/<name>.toml`, each runnable with `cellkeeper-sim run`;\n"
       << "`cmake --build --preset host --target gallery` makes the pictures again). Under each\n"
       << "picture, the text the screen reader takes from the display memory.\n"
       << "The display is never cleared: a line a screen does not draw keeps what was there.\n";
    std::string section;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Compares contents, since section is a std::string. It starts empty, so the first entry
        // opens a heading too.
        if (all[i].section != section) {
            section = all[i].section;
            md << "\n## " << section << "\n";
        }
        // texts[i] must belong to all[i]. It has to end in a newline, or the closing fence would
        // not start a line of its own.
        md << "\n### " << all[i].title << "\n\n"
           << all[i].caption << "\n\n"
           << "![" << all[i].title << "](" << rel << "/" << all[i].name << ".png)\n\n"
           << "```text\n"
           << texts[i] << "```\n";
    }
    return md.str();
}

// A file that cannot be opened yields an empty string and no error. The check relies on this: a
// missing committed picture differs from the fresh one and is reported as stale.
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
    "       cellkeeper-screens --list            names the screens\n"
    "Each screen is the last frame of scenarios/gallery/<name>.toml; --scenarios DIR,\n"
    "given first, reads them from DIR; --image PATH.elf, given first, runs them on the\n"
    "shipped image on the emulated Cortex-M3 instead of the host compile.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Shot> all = shots();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path scenarios = CELLKEEPER_SOURCE_DIR "/scenarios/gallery";
    std::string elf;
    // Takes the leading options in either order, the last one winning if repeated. It stops at the
    // first other argument, so from here on args[0] is the mode or the output folder.
    while (args.size() >= 2 && (args[0] == "--scenarios" || args[0] == "--image")) {
        if (args[0] == "--scenarios") {
            scenarios = args[1];
        } else {
            elf = args[1];
        }
        // Tested before any scenario starts, so a mistyped path gives one message and exit code 2
        // instead of a failure for every screen.
        if (!elf.empty() && !std::filesystem::is_regular_file(elf)) {
            std::cerr << "cellkeeper-screens: --image " << elf << ": no such file\n";
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--list") {
        for (const auto& shot : all) std::printf("%s\t%s\n", shot.name, shot.title);
        return 0;
    }
    // Naming no key is allowed and gives the start screen. The run happens in this very process,
    // since a single scenario needs no isolation from others.
    if (args.size() >= 2 && args[0] == "--keys") {
        std::vector<std::string> keys;
        for (std::size_t i = 2; i < args.size(); ++i) {
            const auto key = sim::key_from_name(args[i]);
            if (!key) {
                std::cerr << "cellkeeper-screens: no key named " << args[i] << "\n";
                return 2;
            }
            keys.emplace_back(sim::key_name(*key));
        }
        // run_shot appends .png itself, so only the stem is passed on: out/menu.png becomes the
        // name "menu" in the folder "out". A bare menu.png has no parent path and goes to the
        // current folder.
        const std::filesystem::path png = args[1];
        return run_shot(simtool::parse_scenario(keys_scenario(keys), "(keys)"), png.stem().string(),
                        png.parent_path().empty() ? "." : png.parent_path(), STDOUT_FILENO, elf);
    }
    const bool check = !args.empty() && args[0] == "--check";
    // An option it does not know is refused, never taken for a folder to write into.
    const bool unknown_option = !check && !args.empty() && args[0].starts_with('-');
    // The check needs exactly its folder and page, three arguments with the option itself; writing
    // takes a folder and at most a page.
    if (unknown_option || (check ? args.size() != 3 : (args.empty() || args.size() > 2))) {
        if (unknown_option) std::cerr << "cellkeeper-screens: unknown option " << args[0] << "\n";
        std::cerr << kUsage;
        return 2;
    }
    // dir is the folder the user named and out the one the pictures are written to. They differ
    // only in a check, which draws into a temporary folder and leaves the committed pictures
    // untouched.
    const std::filesystem::path dir = check ? args[1] : args[0];
    std::filesystem::path out = dir;
    if (check) {
        std::string temp =
            (std::filesystem::temp_directory_path() / "cellkeeper-screens-XXXXXX").string();
        // mkdtemp replaces the six X's inside the string it is given, so temp must be writable and
        // is copied to out only afterwards.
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
        // The text is stored even when the shot failed, which keeps texts in step with all; the
        // remaining screens still run, so one call reports every failure.
        texts.push_back(shoot(shot, scenarios, out, elf, ok));
        if (!ok) ++failed;
    }
    // Stops before the page is written or compared, so a page is never built from the texts of
    // failed runs.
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
    // Built with dir and not out, because the links must name the committed folder; a path to the
    // temporary one would make every page look stale.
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
