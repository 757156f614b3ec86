// Scenario files: every kind of fault is refused before anything runs, with the
// file, line and field it lies in; the documented examples all load.
#include "simtool/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "simtool/duration.h"

namespace {

using simtool::parse_scenario;
using simtool::ScenarioError;
using namespace std::chrono_literals;

// Appended to a text that lacks an end, so that the missing end is not a second fault. It comes
// last and leaves the line numbers before it alone, and "after" fits behind an earlier event
// whatever its time.
constexpr const char* kEnd = "\n[[event]]\nafter = \"1 s\"\nend = true\n";

// One faulty text and what its message must say. The name also becomes part of the test's name.
struct BadCase {
    const char* name;
    std::string text;
    // Counted from 1, as an editor shows it.
    int line;
    const char* field;   // as the message names it
    const char* reason;  // a part of the message
};

// Returns the message of the refusal; a text that parses falls through to the last return, which
// the caller reads as accepted. Other exception types are not caught here, so they fail the test
// that called it.
std::string error_of(const std::string& text) {
    try {
        parse_scenario(text, "bad.toml");
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

// The fixture holds no state; it only hands each case to the test below.
class Malformed : public testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsRefusedWithFileLineAndField) {
    const BadCase& c = GetParam();
    const std::string message = error_of(c.text);
    // Stops here if the text was accepted, since the checks that follow need a message.
    ASSERT_FALSE(message.empty()) << "accepted:\n" << c.text;
    EXPECT_EQ(message.rfind("bad.toml:" + std::to_string(c.line) + ":", 0), 0u) << message;
    EXPECT_NE(message.find(c.field), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, Malformed,
    testing::Values(
        BadCase{"NotToml", "[board\ncrystal = \"starts\"\n", 1, "not valid TOML", ""},
        BadCase{"UnknownTopLevelTable", "[bord]\ncrystal = \"fails\"\n" + std::string(kEnd), 1,
                "bord", "unknown field"},
        BadCase{"UnknownCellField",
                "[bay0.cell]\ncapacity_mAh = 600\ncapacty_mAh = 700\n" + std::string(kEnd), 3,
                "bay0.cell.capacty_mAh", "did you mean 'capacity_mAh'"},
        BadCase{"UnknownEventField",
                "[[event]]\nat = \"1 s\"\nkey = \"UP\"\nlenght = \"1 s\"\n" + std::string(kEnd), 4,
                "event[1].lenght", "unknown field"},
        BadCase{"TimeWithoutUnit", "[[event]]\nat = \"90\"\nend = true\n", 2, "event[1].at",
                "needs its unit"},
        BadCase{"TimeWithBadUnit", "[[event]]\nat = \"90 q\"\nend = true\n", 2, "event[1].at",
                "unknown unit"},
        BadCase{"TimeAsNumber", "[[event]]\nat = 90\nend = true\n", 2, "event[1].at",
                "a time is a string"},
        BadCase{"NegativeTime", "[[event]]\nafter = \"-5 s\"\nend = true\n", 2, "event[1].after",
                "negative"},
        BadCase{"TimeTooLong", "[run]\ntimeout = \"2000 h\"\n" + std::string(kEnd), 2,
                "run.timeout", "1000 h"},
        BadCase{"ValueOutOfRange", "[bay1.cell]\nstate_of_charge = 3\n" + std::string(kEnd), 2,
                "bay1.cell.state_of_charge", "out of range"},
        BadCase{"WrongType", "[bay0.cell]\ncapacity_mAh = \"600\"\n" + std::string(kEnd), 2,
                "bay0.cell.capacity_mAh", "expected a number"},
        BadCase{"BadCrystal", "[board]\ncrystal = \"maybe\"\n" + std::string(kEnd), 2,
                "board.crystal", "\"starts\" or \"fails\""},
        BadCase{"MethodOutOfRange", "[board]\nbay1_charge_method = 70000\n" + std::string(kEnd), 2,
                "board.bay1_charge_method", "out of range"},
        BadCase{"UnknownKey", "[[event]]\nat = \"1 s\"\nkey = \"MENU\"\n" + std::string(kEnd), 3,
                "event[1].key", "is not a key"},
        BadCase{"TapTooShort",
                "[[event]]\nat = \"1 s\"\nkey = \"UP\"\nfor = \"20 ms\"\n" + std::string(kEnd), 4,
                "event[1].for", "would miss it"},
        BadCase{"BayOutOfRange", "[[event]]\nat = \"1 s\"\ninsert = 2\n" + std::string(kEnd), 3,
                "event[1].insert", "out of range"},
        BadCase{"DigitalPin",
                "[[event]]\nat = \"1 s\"\npin = \"PC13\"\nvolts = 1\n" + std::string(kEnd), 3,
                "event[1].pin", "not an analogue input"},
        BadCase{"VoltsAboveSupply",
                "[[event]]\nat = \"1 s\"\ntemperature = 0\nvolts = 5\n" + std::string(kEnd), 4,
                "event[1].volts", "out of range"},
        BadCase{"TwoTriggers", "[[event]]\nat = \"1 s\"\nafter = \"1 s\"\nend = true\n", 1,
                "event[1]", "only one of"},
        BadCase{"NoAction", "[[event]]\nat = \"1 s\"\n" + std::string(kEnd), 1, "event[1]",
                "needs an action"},
        BadCase{"TwoActions",
                "[[event]]\nat = \"1 s\"\nkey = \"UP\"\nremove = 0\n" + std::string(kEnd), 1,
                "event[1]", "one action per event"},
        BadCase{"ForWithoutKey",
                "[[event]]\nat = \"1 s\"\nremove = 0\nfor = \"1 s\"\n" + std::string(kEnd), 4,
                "event[1].for", "belongs to an event with key or hold"},
        BadCase{"TimesOutOfOrder",
                "[[event]]\nat = \"5 s\"\nkey = \"UP\"\n[[event]]\nat = \"2 s\"\nend = true\n", 4,
                "event[2].at", "comes before"},
        BadCase{"EventAfterEnd",
                "[[event]]\nat = \"5 s\"\nend = true\n[[event]]\nat = \"6 s\"\nkey = \"UP\"\n", 4,
                "event[2]", "never happen"},
        BadCase{"NoEnd", "[[event]]\nat = \"5 s\"\nkey = \"UP\"\n", 1, "never ends", ""},
        BadCase{"NoScans", "[[event]]\nafter_scans = 0\nkey = \"UP\"\n" + std::string(kEnd), 2,
                "event[1].after_scans", "out of range"},
        BadCase{"NoteNotText", "[[event]]\nat = \"1 s\"\nnote = 3\n" + std::string(kEnd), 3,
                "event[1].note", "expected a string"},
        BadCase{"WithinOnTimedEvent", "[[event]]\nat = \"5 s\"\nwithin = \"1 s\"\nend = true\n", 3,
                "event[1].within", "only a wait"},
        BadCase{"ResetFalse", "[[event]]\nat = \"1 s\"\nreset = false\n" + std::string(kEnd), 3,
                "event[1].reset", "reset = true"},
        BadCase{"PowerCycleWithoutTime",
                "[[event]]\nat = \"1 s\"\npower_cycle = true\n" + std::string(kEnd), 3,
                "event[1].power_cycle", "a time is a string"},
        BadCase{"PowerCycleOfNothing",
                "[[event]]\nat = \"1 s\"\npower_cycle = \"0 s\"\n" + std::string(kEnd), 3,
                "event[1].power_cycle", "must be off for some time"},
        BadCase{"ResetWithKey",
                "[[event]]\nat = \"1 s\"\nreset = true\nkey = \"UP\"\n" + std::string(kEnd), 1,
                "event[1]", "one action per event"}),
    [](const testing::TestParamInfo<BadCase>& param_info) {
        // Names each case in the test's full name instead of numbering it. GoogleTest accepts only
        // letters, digits and underscores here, and no name twice.
        return std::string(param_info.param.name);
    });

TEST(Scenario, UnreadableFileIsNamed) {
    try {
        // Must throw; otherwise FAIL records the failure and leaves the test.
        simtool::load_scenario("/nonexistent/demo.toml");
        FAIL() << "loaded a file that does not exist";
    } catch (const ScenarioError& e) {
        // The whole message is compared: it has the path but no line number, as no line was ever
        // read.
        EXPECT_EQ(std::string(e.what()), "/nonexistent/demo.toml: cannot read the scenario file");
    }
}

TEST(Scenario, ReadsTheScriptAsWritten) {
    const auto s = parse_scenario(R"(
[board]
crystal = "fails"
bay1_charge_method = "fast"
noise = { seed = 9, sigma_mV = 1.5 }
[bay1.cell]
capacity_mAh = 450
internal_resistance_mohm = 80
[[event]]
at = "1 h 30 min"
key = "enter"
[[event]]
when_log = ["a", "b"]
within = "2 s"
insert = 0
[[event]]
after = "250 ms"
temperature = 1
volts = 0.75
[[event]]
after_scans = 3
within = "1 s"
note = "three scans"
[[event]]
when_screen = "=>"
end = true
)",
                                  "ok.toml");
    EXPECT_FALSE(s.board.crystal_starts);
    // The word "fast" is stored as the number 1; the field also takes numbers, as the out-of-range
    // case above shows.
    EXPECT_EQ(s.board.bay1_charge_method, 1);
    ASSERT_TRUE(s.board.noise);
    EXPECT_EQ(s.board.noise->seed, 9u);
    // The file gives millivolts and the board takes volts: 1.5 mV becomes 0.0015.
    EXPECT_DOUBLE_EQ(s.board.noise->sigma_volts, 0.0015);
    // The script has no table for bay 0, so that bay starts without a cell.
    EXPECT_FALSE(s.cells[0]);
    // Asserted rather than expected, because the next lines read through it.
    ASSERT_TRUE(s.cells[1]);
    EXPECT_DOUBLE_EQ(s.cells[1]->capacity_mAh, 450);
    // Milliohms become ohms: 80 is stored as 0.080.
    EXPECT_DOUBLE_EQ(s.cells[1]->internal_resistance_ohm, 0.080);
    // Also asserted, so that the indexes below stay within the list.
    ASSERT_EQ(s.events.size(), 5u);
    // The hours and minutes of one string are added up: 60 + 30 = 90 minutes.
    EXPECT_EQ(s.events[0].trigger.time, 90min);
    // The script writes "enter" in small letters, so key names are matched without regard to case
    // here.
    EXPECT_EQ(s.events[0].action.key, sim::Key::Enter);
    EXPECT_EQ(s.events[0].line, 9);
    // Both texts of the list are kept, in the order written.
    EXPECT_EQ(s.events[1].trigger.texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.events[1].trigger.within, 2s);
    // The script names no pin: "temperature = 1" is turned into the analogue input of bay 1's
    // sensor.
    EXPECT_EQ(s.events[2].action.pin, "PA3");
    EXPECT_EQ(s.events[3].trigger.kind, simtool::TriggerKind::Scans);
    EXPECT_EQ(s.events[3].trigger.scans, 3);
    // A wait for scans takes a time limit just as a wait for log texts does.
    EXPECT_EQ(s.events[3].trigger.within, 1s);
    EXPECT_EQ(s.events[3].action.note, "three scans");
    EXPECT_EQ(s.events[4].action.kind, simtool::ActionKind::End);
}

// A reset of the chip and a power cycle are events like the others.
TEST(Scenario, ResetAndPowerCycleEvents) {
    const auto s = parse_scenario(R"([[event]]
at = "10 s"
reset = true
[[event]]
after = "5 s"
power_cycle = "2 s"
[[event]]
after = "5 s"
end = true
)",
                                  "ok.toml");
    // Asserted first, since the checks below index the three events.
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0].action.kind, simtool::ActionKind::Reset);
    EXPECT_EQ(s.events[1].action.kind, simtool::ActionKind::PowerCycle);
    // This event holds two times that must not be mixed up: the action's length is how long the
    // power stays off, the trigger's time is the wait before it.
    EXPECT_EQ(s.events[1].action.length, 2s);
    EXPECT_EQ(s.events[1].trigger.time, 5s);
}

TEST(Duration, ReadableUnitsAndSums) {
    struct Case {
        const char* text;
        sim::Duration expected;
    };
    // Covers a fraction (1.5 min is 90 s), a sum of two units, a unit written without a space, and
    // zero. Zero is a valid duration here; it is the power cycle that refuses it, as its case
    // above shows.
    for (const Case& c :
         {Case{"500 ms", 500ms}, Case{"90 s", 90s}, Case{"8 h", 8h}, Case{"1.5 min", 90s},
          Case{"1 h 30 min", 90min}, Case{"250us", 250us}, Case{"0 s", 0s}}) {
        EXPECT_EQ(simtool::parse_duration(c.text), c.expected) << c.text;
    }
    // Among these are a unit without a number, a number without a unit, a negative time, one hour
    // more than the limit of 1000 h, and a second unit with no number before it.
    for (const char* bad : {"", "s", "5", "5 parsecs", "-1 s", "1001 h", "1 h h"}) {
        EXPECT_FALSE(simtool::parse_duration(bad)) << bad;
    }
}

// The documentation is a contract: every example in it loads (a fragment gets
// an end so that it forms a whole scenario).
TEST(Scenario, EveryDocumentedExampleLoads) {
    // The source directory is a string literal joined to the path when compiled, so the test does
    // not depend on the directory it is run from.
    std::ifstream in(CELLKEEPER_SOURCE_DIR "/docs/scenarios.md");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    // The opening mark includes its newline, so the body starts at the example's first line and a
    // fault is counted from there.
    const std::string open = "```toml\n", close = "```";
    int examples = 0;
    // Each round moves on to just behind the closing mark, so the next search cannot find the same
    // example again.
    for (auto at = doc.find(open); at != std::string::npos; at = doc.find(open, at)) {
        const auto body = at + open.size();
        const auto end = doc.find(close, body);
        // Without this stop, adding the mark's length to npos would wrap round to a small offset
        // and the search would start over from the top of the document.
        ASSERT_NE(end, std::string::npos) << "an unclosed example";
        std::string example = doc.substr(body, end - body);
        at = end + close.size();
        // The leading newline of kEnd keeps its table on a line of its own, whatever the fragment
        // ends with.
        if (example.find("end = true") == std::string::npos) example += kEnd;
        // The text is parsed a second time for its message only if this check fails. The loop goes
        // on after a failure, so one bad example does not hide the next.
        EXPECT_NO_THROW(parse_scenario(example, "docs/scenarios.md")) << error_of(example);
        ++examples;
    }
    // Guards against a loop that found too little, for instance after the code fences changed
    // their language tag.
    EXPECT_GE(examples, 6);
    // The demo scenario is read from its own file, so this goes through loading as well as
    // parsing.
    EXPECT_NO_THROW(simtool::load_scenario(CELLKEEPER_SOURCE_DIR "/scenarios/demo.toml"));
}

}  // namespace
