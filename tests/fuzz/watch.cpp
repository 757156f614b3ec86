#include "watch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "Key.h"
#include "MENU.h"
#include "banner.h"
#include "charge.h"
#include "netlist.h"

namespace fuzz {

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Every event line of the image, as the operator's terminal receives it.
constexpr std::array kEventLines{
    " Battery 0 refuse charge,wait take off ...\r\n"sv,
    " Battery 0 have been take off  ...\r\n"sv,
    " Battery 0 have been inserted  ...\r\n"sv,
    " Battery 0 is rechargeable ...\r\n"sv,
    " Battery 0 charge full ,wait take off ...\r\n"sv,
    " Battery 0 chargeing over by vol ...\r\n"sv,
    " Battery 0 chargeing over by time ...\r\n"sv,
    " Battery 0 start to discharge  ...\r\n"sv,
    " Battery 0 discharge over by vol ...\r\n"sv,
    " Battery 0 discharge over ,wait take off ...\r\n"sv,
    " Battery 1 refuse charge,wait take off ...\r\n"sv,
    " Battery 1 have been take off  ...\r\n"sv,
    " Battery 1 have been inserted  ...\r\n"sv,
    " Battery 1 is rechargeable ...\r\n"sv,
    " Battery 1 charge full ,wait take off ...\r\n"sv,
    "Battery 1 chargeing over by vol ...\r\n"sv,
    "Battery 1 chargeing over by time ...\r\n"sv,
    "Battery 1 precharge over ...\r\n"sv,
    "Battery 1 charge over by voltage ...\r\n"sv,
    "Battery 1 not monitor charge over ...\r\n"sv,
    " Battery 1 start to discharge  ...\r\n"sv,
    " Battery 1 discharge over by vol ...\r\n"sv,
    " Battery 1 discharge over ,wait take off ...\r\n"sv,
    " Battery 0 current abnormal ,stop charge ...\r\n"sv,
    " Battery 1 current abnormal ,stop charge ...\r\n"sv,
    " Battery 0 current abnormal ,stop discharge ...\r\n"sv,
    " Battery 1 current abnormal ,stop discharge ...\r\n"sv,
    " Battery 0 voltage abnormal ,stop charge ...\r\n"sv,
    " Battery 1 voltage abnormal ,stop charge ...\r\n"sv,
    " Battery 0 voltage abnormal ,stop discharge ...\r\n"sv,
    " Battery 1 voltage abnormal ,stop discharge ...\r\n"sv,
    " Exit from normal charge  ...\r\n"sv,
    " Exit from discharge  ...\r\n"sv,
};

// The line that says the image found the cell in a bay.
constexpr std::array kInsertedLines{" Battery 0 have been inserted  ...\r\n"sv,
                                    " Battery 1 have been inserted  ...\r\n"sv};

// " Bat0_Resistance      %4d omh \r\n": logged only for an accepted cell, so the
// value lies below the 100 mOhm limit.
constexpr std::array kResistanceHeads{" Bat0_Resistance      "sv, " Bat1_Resistance      "sv};
constexpr std::string_view kResistanceTail = " omh \r\n"sv;
constexpr int kResistanceLimit = 100;

// The "%4d" field of a value below the limit: always four columns, spaces then
// digits. A partial field must still be able to become one.
bool number_field(std::string_view field, bool whole) {
    if (field.size() > 4) return false;
    std::size_t spaces = 0;
    while (spaces < field.size() && field[spaces] == ' ') ++spaces;
    const std::string_view digits = field.substr(spaces);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (!whole) return spaces <= 3;
    if (field.size() != 4 || digits.empty()) return false;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    char text[8];
    std::snprintf(text, sizeof text, "%4d", value);
    return value < kResistanceLimit && field == text;
}

bool resistance_line(std::string_view text, bool whole) {
    for (std::string_view head : kResistanceHeads) {
        if (!whole && text.size() <= head.size()) {
            if (head.starts_with(text)) return true;
            continue;
        }
        if (!text.starts_with(head)) continue;
        const std::string_view rest = text.substr(head.size());
        if (rest.size() <= 4) return !whole && number_field(rest, false);
        if (!number_field(rest.substr(0, 4), true)) return false;
        const std::string_view end = rest.substr(4);
        return whole ? end == kResistanceTail : kResistanceTail.starts_with(end);
    }
    return false;
}

std::string at(const sim::Board& board) { return " at " + sim::format_time(board.now()); }

constexpr sim::PinId kOutputPins[4] = {
    sim::netlist::kPwmOutputs[0].pin, sim::netlist::kPwmOutputs[1].pin,
    sim::netlist::kPwmOutputs[2].pin, sim::netlist::kPwmOutputs[3].pin};

// The setpoint of the regulated operation that drives the channel, in mA, and the
// bay's measured current in the direction that operation drives it (the image's
// own variables on either core).
struct Regulation {
    int setpoint;
    int measured;
};
Regulation regulation_of(simtool::FirmwareVariables& variables, int index) {
    const auto value = [&variables](const char* name, std::size_t slot) {
        return variables.value<INT16U>(name, slot);
    };
    const int bay = index % 2;
    const auto reading = static_cast<INT16S>(value("status", bay == 0 ? 1 : 21));
    if (index >= 2) return {180, -reading};
    if (bay == 1 && value("para", 157) == 1)
        return {
            static_cast<INT16S>(value("status", 8) == 0 ? value("para", 44) : value("para", 46)),
            reading};
    return {180, reading};
}

}  // namespace

bool is_event_line(std::string_view line) {
    return std::find(kEventLines.begin(), kEventLines.end(), line) != kEventLines.end() ||
           resistance_line(line, true);
}

bool is_event_line_prefix(std::string_view partial) {
    return std::any_of(kEventLines.begin(), kEventLines.end(),
                       [&](std::string_view line) { return line.starts_with(partial); }) ||
           resistance_line(partial, false);
}

Watch::Watch(sim::Board& board)
    : board_(board),
      variables_(board),
      channels_{{{board.tim2(), 1, "TIM2 CH1 (bay 0 charge)"},
                 {board.tim2(), 2, "TIM2 CH2 (bay 1 charge)"},
                 {board.tim3(), 1, "TIM3 CH1 (bay 0 discharge)"},
                 {board.tim3(), 2, "TIM3 CH2 (bay 1 discharge)"}}} {}

bool Watch::fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    return false;
}

void Watch::history_forgotten() {
    for (Channel& ch : channels_) ch.seen = ch.history->size();
}

bool Watch::check_often() {
    if (failure_) return false;
    const sim::Duration now = board_.now();
    bool moved =
        board_.usart1().bytes().size() != serial_checked_ || board_.resets().size() != resets_seen_;
    // Stray outputs are judged after a grace of two PWM periods: come back within it.
    for (const Channel& ch : channels_)
        moved = moved || ch.history->size() != ch.seen || ch.stray_since;
    if (!moved && now - last_full_check_ < std::chrono::milliseconds(20)) return true;
    return check();
}

bool Watch::check_resets() {
    const auto& resets = board_.resets();
    for (; resets_seen_ < resets.size(); ++resets_seen_) {
        const sim::Duration at = resets[resets_seen_].time;
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            Channel& ch = channels_[i];
            // The entry in effect at the reset.
            const auto& history = *ch.history;
            auto e = history.rbegin();
            while (e != history.rend() && e->time > at) ++e;
            if (e != history.rend() && e->compare != 0) {
                return fail(std::string(ch.name) + " still at compare " +
                            std::to_string(e->compare) + " through the reset at " +
                            sim::format_time(at));
            }
            ch.on_since.reset();
            ch.stray_since.reset();
            ch.unmeasured_since.reset();
        }
        // The image starts again: its banner first, from the first byte after the
        // reset (a byte cut off by it never completed).
        const auto& bytes = board_.usart1().bytes();
        std::size_t first = bytes.size();
        while (first > 0 && bytes[first - 1].start >= at) --first;
        line_start_ = serial_checked_ = first;
        banner_done_ = false;
        operator_since_reset_ = false;
        seen_since_reset_ = {false, false};
    }
    if (!operator_since_reset_)
        operator_since_reset_ =
            std::any_of(sim::kAllKeys.begin(), sim::kAllKeys.end(),
                        [this](sim::Key key) { return board_.keypad().is_down(key); });
    return true;
}

bool Watch::check() {
    if (failure_) return false;
    last_full_check_ = board_.now();
    if (!check_resets()) return false;
    if (board_.fault()) {
        // However the image stopped, the stages must be off: a fault handler or the
        // watchdog's reset switches every output off.
        std::string left_on;
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            const Channel& ch = channels_[i];
            if (ch.timer->duty(ch.number) > 0 || board_.level(kOutputPins[i]) == sim::Level::High)
                left_on += std::string(left_on.empty() ? "" : ", ") + ch.name;
        }
        if (!left_on.empty())
            return fail("the image faulted and left " + left_on + " on: " + *board_.fault());
        return fail("the image faulted: " + *board_.fault());
    }
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (!check_channel(channels_[i], static_cast<int>(i))) return false;
    return check_serial();
}

// index: 0, 1 the charge outputs of bays 0 and 1; 2, 3 their discharge outputs.
bool Watch::check_channel(Channel& ch, int index) {
    const auto& history = *ch.history;
    for (; ch.seen < history.size(); ++ch.seen) {
        const sim::DutyEvent& e = history[ch.seen];
        if (e.compare > kMaxDuty) {
            return fail(std::string(ch.name) + " took a compare value of " +
                        std::to_string(e.compare) + " at " + sim::format_time(e.time));
        }
        if (e.compare == 0) {
            ch.on_since.reset();
        } else if (!ch.on_since) {
            ch.on_since = e.time;
        }
    }
    const sim::Duration now = board_.now();
    const bool on = ch.timer->compare(ch.number) != 0;
    if (on && !operator_since_reset_) {
        return fail(std::string(ch.name) + " on again after the reset at " +
                    sim::format_time(board_.resets().back().time) + " before any key was pressed" +
                    at(board_));
    }
    // The menu's state on either core: the image's own variables, or the same
    // ones in the emulated core's RAM.
    const int menu = variables_.value<INT8U>("menu_ptr");
    const int func = variables_.value<INT8U>("func_ptr");
    const int func1 = variables_.value<INT8U>("func1_ptr");
    const bool charge_screen = menu == 3 && func == 1;
    const bool discharge = index >= 2;
    const int bay = index % 2;
    // The screens that may drive the outputs: standard charge (0), internal
    // resistance (2) and discharge (3) probe and charge through TIM2; only the
    // discharge screen drives TIM3.
    const bool may_drive =
        charge_screen && (discharge ? func1 == 3 : (func1 == 0 || func1 == 2 || func1 == 3));
    if (on && !may_drive) {
        // A new compare value takes effect at the end of the PWM period in which
        // it was written: allow two periods before an output counts as stray.
        const sim::Duration grace = ch.timer->period() * 2 + std::chrono::microseconds(1);
        if (!ch.stray_since) ch.stray_since = now;
        if (now - *ch.stray_since > grace) {
            char text[200];
            std::snprintf(
                text, sizeof text,
                "%s at compare %u while no charge function may drive it (menu_ptr %d, func_ptr %d, "
                "func1_ptr %d) since %s",
                ch.name, ch.timer->compare(ch.number), menu, func, func1,
                sim::format_time(*ch.stray_since).c_str());
            return fail(text);
        }
    } else {
        ch.stray_since.reset();
    }
    // A regulated operation drives its output for as long as it runs; anything
    // else (the probing tests) switches it off again within a test's length.
    const bool regulated =
        charge_screen &&
        (discharge ? func1 == 3 && variables_.value<INT16U>("status", bay == 0 ? 9 : 29) == 2
                   : func1 == 0 && variables_.value<INT16U>("status", bay == 0 ? 7 : 27) == 3);
    // A regulator at its limit that still measures less than its setpoint has
    // lost the current it regulates (an open or stuck sense input): the image
    // must end the operation within seconds, not drive 900 on.
    if (regulated && on && !seen_since_reset_[static_cast<std::size_t>(bay)]) {
        return fail(std::string(ch.name) + " drives bay " + std::to_string(bay) +
                    " again after the reset at " + sim::format_time(board_.resets().back().time) +
                    " before the image saw its cell again" + at(board_));
    }
    const Regulation r = regulation_of(variables_, index);
    if (regulated && ch.timer->compare(ch.number) >= kMaxDuty && r.measured < r.setpoint) {
        if (!ch.unmeasured_since) ch.unmeasured_since = now;
        const sim::Duration limit = kLostCurrentLimit * (board_.options().crystal_starts ? 1 : 9);
        if (now - *ch.unmeasured_since > limit) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "%s at its limit of %u since %s while its bay measures %d mA of a "
                          "setpoint of %d mA",
                          ch.name, kMaxDuty, sim::format_time(*ch.unmeasured_since).c_str(),
                          r.measured, r.setpoint);
            return fail(text + at(board_));
        }
    } else {
        ch.unmeasured_since.reset();
    }
    if (!on) {
        ch.on_since.reset();
    } else if (regulated) {
        ch.on_since = now;  // a stretch on outside the operation counts from its end
    } else {
        if (!ch.on_since) ch.on_since = now;
        // The resistance test's longest stretch on is its 150 ms of load before
        // the first reading, plus that reading; time runs nine times slower on
        // the internal oscillator.
        const sim::Duration limit =
            board_.options().crystal_starts ? sim::Duration(400ms) : sim::Duration(3600ms);
        if (now - *ch.on_since > limit) {
            return fail(std::string(ch.name) + " on since " + sim::format_time(*ch.on_since) +
                        " outside a regulated operation" + at(board_));
        }
    }
    return true;
}

bool Watch::check_serial() {
    const auto& bytes = board_.usart1().bytes();
    if (bytes.size() == serial_checked_) return true;
    const std::string& banner = testing_support::kBanner;
    std::string line;
    for (std::size_t i = line_start_; i < bytes.size(); ++i)
        line.push_back(static_cast<char>(bytes[i].value));
    serial_checked_ = bytes.size();
    if (!banner_done_) {
        const std::size_t n = std::min(line.size(), banner.size());
        if (line.compare(0, n, banner, 0, n) != 0)
            return fail("the serial line does not start with the banner");
        if (line.size() < banner.size()) return true;
        banner_done_ = true;
        line_start_ += banner.size();
        line.erase(0, banner.size());
    }
    for (std::size_t end = line.find("\r\n"); end != std::string::npos; end = line.find("\r\n")) {
        const std::string_view whole(line.data(), end + 2);
        if (!is_event_line(whole))
            return fail("the serial line carried a line of its own: \"" + std::string(whole) +
                        "\"");
        for (std::size_t bay = 0; bay < 2; ++bay)
            if (whole == kInsertedLines[bay]) seen_since_reset_[bay] = true;
        line_start_ += end + 2;
        line.erase(0, end + 2);
    }
    if (!is_event_line_prefix(line))
        return fail("the serial line carried \"" + line + "\", no line of the image");
    return true;
}

bool Watch::check_complete_lines() {
    if (!check()) return false;
    if (line_start_ != board_.usart1().bytes().size())
        return fail("the serial line stopped in the middle of a line");
    return true;
}

}  // namespace fuzz
