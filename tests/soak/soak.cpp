#include "soak.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "board.h"
#include "charge.h"
#include "screen.h"
#include "timebase.h"
#include "watch.h"

namespace soak {

namespace {

using namespace std::chrono_literals;
using sim::Duration;
using sim::Key;

constexpr const char* kFull[2] = {" Battery 0 charge full ,wait take off ...\r\n",
                                  " Battery 1 charge full ,wait take off ...\r\n"};
constexpr const char* kTakenOff[2] = {" Battery 0 have been take off  ...\r\n",
                                      " Battery 1 have been take off  ...\r\n"};
constexpr const char* kDischarged[2] = {" Battery 0 discharge over by vol ...\r\n",
                                        " Battery 1 discharge over by vol ...\r\n"};
constexpr const char* kPrechargeOver = "Battery 1 precharge over ...\r\n";
constexpr const char* kMark = "Battery 1 not monitor charge over ...\r\n";
constexpr const char* kAccepted0 = " Battery 0 is rechargeable ...\r\n";
constexpr const char* kOverByTime0 = " Battery 0 chargeing over by time ...\r\n";

// Rows of the charge-function menu.
constexpr int kStandardCharge = 0, kDischarge = 3;

// The insertion test's probe: para[1] on the charge output for SysDelay(20).
constexpr std::uint32_t kProbeDuty = 400;
constexpr std::int64_t kProbeTicks = 20;
// What a probe costs besides its wait: the measurement refresh that ends it and
// the PWM period in which the new compare value takes effect.
constexpr Duration kProbeSlack = 500us;

// A cycle's cells: part-charged NiMH cells of a few sizes, so that charges and
// discharges end within hours and vary from cycle to cycle.
sim::Cell cycle_cell(int cycle, int bay, double scale) {
    const int k = cycle * 2 + bay;
    return sim::Cell{{.capacity_mAh = scale * (500.0 + 100.0 * (k % 5)),
                      .state_of_charge = 0.1 + 0.1 * (k % 4),
                      .internal_resistance_ohm = 0.040 + 0.010 * (k % 3)}};
}

class Soak {
public:
    explicit Soak(const Plan& plan) : plan_(plan), watch_(board_) {
        // As if the counter had run for 24.8 days less wrap_after before this start.
        SoftTimer = static_cast<INT32U>(0u - static_cast<INT32U>(plan.wrap_after / kTick));
        last_tick_ = SoftTimer;
    }

    Report go() {
        if (wait([this] { return board_.keypad().scans() >= 2; }, 2s, "start-up")) {
            para[157] = 1;  // bay 1 charges by the fast charge, as the image built for it does
            bool wrap_done = false;
            while (!report_.failure && board_.now() < plan_.length) {
                if (!wrap_done && until_wrap() < 40h) {
                    wrap_episode();
                    wrap_done = true;
                } else {
                    cycle();
                }
            }
            if (!report_.failure && !wrap_done)
                fail("the soak ended before the tick counter wrapped");
            if (!report_.failure) keys_after_everything();
        }
        check_probes();
        report_.covered = board_.now();
        if (!report_.failure && watch_.failure()) report_.failure = watch_.failure();
        return report_;
    }

private:
    // ---- running, with everything watched ---------------------------------

    bool fail(const std::string& message) {
        if (report_.failure) return false;
        report_.failure =
            message + " (at " + sim::format_time(board_.now()) + "); the last lines logged:\n";
        const auto& all = lines();
        for (std::size_t i = all.size() > 8 ? all.size() - 8 : 0; i < all.size(); ++i)
            *report_.failure += sim::format_time(all[i].start) + " " + all[i].text;
        return false;
    }

    // Called at every tick and serial byte: the wrap, the 5 ms task's pulse (the
    // keypad is scanned on every 45 ms pass) and the invariants.
    bool healthy() {
        const INT32U t = SoftTimer;
        if (t < last_tick_ && report_.wrap_at == Duration{0}) report_.wrap_at = board_.now();
        last_tick_ = t;
        const int scans = board_.keypad().scans();
        if (scans != last_scans_) {
            last_scans_ = scans;
            last_scan_at_ = board_.now();
        } else if (board_.now() - last_scan_at_ > 5s) {
            return fail("the keypad has not been scanned for 5 s: the 5 ms task stalled");
        }
        return watch_.check_often();
    }

    // Runs until done holds or the limit passes; what is waited for is named in
    // the failure.
    bool wait(const std::function<bool()>& done, Duration limit, const char* what) {
        bool broken = false;
        const bool met = board_.run_until(
            [&] {
                broken = !healthy();
                return broken || done();
            },
            limit);
        housekeeping();
        if (broken || report_.failure) return fail(watch_.failure().value_or("broken"));
        if (!watch_.check()) return fail(*watch_.failure());
        if (!met)
            return fail(std::string("waited ") + sim::format_time(limit) + " in vain for " + what);
        return true;
    }
    bool idle(Duration d) {
        const Duration end = board_.now() + d;
        return wait([&] { return board_.now() >= end; }, d + 1s, "the end of an idle spell");
    }

    // The probes since the last look are checked, then the board's records are
    // dropped: weeks of them would not fit in memory.
    void housekeeping() {
        if (board_.now() - last_housekeeping_ < 1h) return;
        last_housekeeping_ = board_.now();
        check_probes();
        watch_.check();
        board_.forget_history();
        watch_.history_forgotten();
    }

    // Every insertion probe (para[1] on a charge output) lasts its SysDelay(20):
    // between 19 and 20 tick periods, plus the refresh that ends it, give or take the
    // PWM period in which each compare value takes effect.
    void check_probes() {
        for (int ch = 1; ch <= 2; ++ch) {
            const auto& h = board_.tim2().duty_history(ch);
            for (std::size_t i = 1; i + 1 < h.size(); ++i) {
                if (h[i].compare != kProbeDuty || h[i - 1].compare != 0 || h[i + 1].compare != 0)
                    continue;
                if (h[i].time < probes_checked_to_[ch - 1]) continue;
                const Duration width = h[i + 1].time - h[i].time;
                if (width < kTick * (kProbeTicks - 1) - 20us ||
                    width > kTick * kProbeTicks + kProbeSlack) {
                    fail("an insertion probe of bay " + std::to_string(ch - 1) + " lasted " +
                         sim::format_time(width) + ", not 20 ticks (from " +
                         sim::format_time(h[i].time) + ")");
                }
                ++report_.probes;
                probes_checked_to_[ch - 1] = h[i + 1].time;
            }
        }
    }

    Duration until_wrap() const {
        return kTick * static_cast<std::int64_t>(0u - static_cast<INT32U>(SoftTimer));
    }

    // ---- the serial log ------------------------------------------------------

    struct Line {
        std::string text;
        Duration start;
    };
    // Brings the counts up to date with the bytes sent since the last look; cheap
    // when nothing was sent, as the wait conditions call it at every tick.
    const std::vector<Line>& lines() {
        const auto& bytes = board_.usart1().bytes();
        for (; parsed_ < bytes.size(); ++parsed_) {
            if (lines_.empty() || lines_.back().text.ends_with("\r\n"))
                lines_.push_back({"", bytes[parsed_].start});
            Line& line = lines_.back();
            line.text.push_back(static_cast<char>(bytes[parsed_].value));
            if (line.text.ends_with("\r\n")) {
                ++counts_[line.text];
                last_start_[line.text] = line.start;
            }
        }
        return lines_;
    }
    int count(const char* line) {
        lines();
        const auto it = counts_.find(line);
        return it == counts_.end() ? 0 : it->second;
    }
    // When the last line of that text started.
    Duration last_time(const char* line) {
        lines();
        const auto it = last_start_.find(line);
        return it == last_start_.end() ? Duration::max() : it->second;
    }
    bool wait_lines(const std::vector<std::pair<const char*, int>>& wanted, Duration limit,
                    const char* what) {
        return wait(
            [&] {
                return std::all_of(wanted.begin(), wanted.end(),
                                   [&](const auto& w) { return count(w.first) >= w.second; });
            },
            limit, what);
    }

    // ---- the panel -------------------------------------------------------------

    // Held until the scan that reports it, then released for one more scan.
    bool tap(Key key) {
        const int start = board_.keypad().scans();
        board_.keypad().press(key);
        const bool down =
            wait([&] { return board_.keypad().scans() >= start + 2; }, 10s, "a key's scans");
        board_.keypad().release(key);
        return down &&
               wait([&] { return board_.keypad().scans() >= start + 3; }, 10s, "a key's release");
    }
    bool on_start_screen() { return sim::read_screen(board_).lines[1] == "   Orvelax    "; }
    bool to_start() {
        for (int i = 0; i < 4 && !on_start_screen(); ++i)
            if (!tap(Key::Esc)) return false;
        return on_start_screen() || fail("ESC did not bring the start screen back");
    }
    bool open(int row) {
        if (!to_start()) return false;
        bool ok = tap(Key::Enter) && tap(Key::Down) && tap(Key::Enter);
        for (int i = 0; ok && i < row; ++i) ok = tap(Key::Down);
        return ok && tap(Key::Enter);
    }

    // ---- what the soak does ----------------------------------------------------

    // Both bays charge their cells to full (bay 1 by the fast charge), the cells
    // come out and go back in swapped, and both bays discharge them.
    void cycle() {
        const int i = report_.cycles;
        if (!open(kStandardCharge)) return;
        const int full[2] = {count(kFull[0]), count(kFull[1])};
        const int off[2] = {count(kTakenOff[0]), count(kTakenOff[1])};
        board_.bay(0).insert(cycle_cell(i, 0, plan_.capacity_scale));
        board_.bay(1).insert(cycle_cell(i, 1, plan_.capacity_scale));
        // Each cell comes out as soon as its bay reports it full, as an operator
        // takes it: left in, the full state's probe would go on charging it.
        std::optional<sim::Cell> charged[2];
        const Duration limit = board_.now() + 30h;
        while (!charged[0] || !charged[1]) {
            const auto full_now = [&](int bay) {
                return !charged[bay] && count(kFull[bay]) > full[bay];
            };
            if (!wait([&] { return full_now(0) || full_now(1); }, limit - board_.now(),
                      "both charges to end"))
                return;
            for (int bay = 0; bay < 2; ++bay) {
                if (!full_now(bay)) continue;
                charged[bay] = board_.bay(bay).remove();
                ++report_.charges_ended;
            }
        }
        if (!wait_lines({{kTakenOff[0], off[0] + 1}, {kTakenOff[1], off[1] + 1}}, 10s,
                        "both removals"))
            return;

        if (!open(kDischarge)) return;
        const int over[2] = {count(kDischarged[0]), count(kDischarged[1])};
        board_.bay(0).insert(*charged[1]);
        board_.bay(1).insert(*charged[0]);
        bool out[2] = {false, false};
        const Duration discharge_limit = board_.now() + 30h;
        while (!out[0] || !out[1]) {
            const auto over_now = [&](int bay) {
                return !out[bay] && count(kDischarged[bay]) > over[bay];
            };
            if (!wait([&] { return over_now(0) || over_now(1); }, discharge_limit - board_.now(),
                      "both discharges to end"))
                return;
            for (int bay = 0; bay < 2; ++bay) {
                if (!over_now(bay)) continue;
                board_.bay(bay).remove();
                out[bay] = true;
                ++report_.discharges_ended;
            }
        }
        if (!wait_lines({{kTakenOff[0], off[0] + 2}, {kTakenOff[1], off[1] + 2}}, 10s,
                        "both removals"))
            return;
        if (!to_start() || !idle(20min)) return;
        ++report_.cycles;
    }

    // Across the wrap: bay 1's fast charge ends its precharge minutes before it,
    // so that its 10-minute mark falls after it; a SysDelay is begun 16 ticks
    // before it; and, if planned, bay 0 charges a worn cell that ends only on its
    // 16-hour time limit, long after.
    void wrap_episode() {
        if (!to_start()) return;
        if (!wait([this] { return until_wrap() <= 6min; }, until_wrap(),
                  "six minutes before the wrap"))
            return;
        if (!open(kStandardCharge)) return;
        const int accepted = count(kAccepted0), marks = count(kMark),
                  precharges = count(kPrechargeOver);
        const int full1 = count(kFull[1]);
        if (plan_.time_limit_across_wrap)
            board_.bay(0).insert(sim::Cell{{.state_of_charge = 0.9, .overcharge_voltage = 1.60}});
        board_.bay(1).insert(sim::Cell{{.capacity_mAh = 3000, .state_of_charge = 0.15}});
        if (!wait_lines({{kPrechargeOver, precharges + 1}}, 30s, "bay 1's precharge to end"))
            return;
        const Duration precharge_over = last_time(kPrechargeOver);
        if (until_wrap() < 1min) {
            fail("the precharge ended too close to the wrap to test a delay across it");
            return;
        }

        if (!wait([this] { return SoftTimer >= 0xFFFFFFF0u; }, 10min, "16 ticks before the wrap"))
            return;
        const Duration begun = board_.now();
        SysDelay(40);
        report_.delay_across_wrap = board_.now() - begun;
        if (report_.delay_across_wrap < kTick * 39 ||
            report_.delay_across_wrap > kTick * 40 + 10us) {
            fail("SysDelay(40) across the wrap waited " +
                 sim::format_time(report_.delay_across_wrap));
            return;
        }

        if (!wait_lines({{kMark, marks + 1}}, 11min, "the fast charge's 10-minute mark")) return;
        report_.fast_mark_after = last_time(kMark) - precharge_over;
        // 1,200,000 ticks and one more, and at most a pass (two charge steps) later.
        const Duration mark = kTick * 1'200'001;
        if (report_.fast_mark_after < mark || report_.fast_mark_after > mark + 200ms) {
            fail("the fast charge's 10-minute mark came " +
                 sim::format_time(report_.fast_mark_after) + " after its precharge ended");
            return;
        }
        if (!plan_.time_limit_across_wrap) {
            board_.bay(1).remove();  // the short soak stops at the mark
        } else {
            if (count(kAccepted0) != accepted + 1) {
                fail("bay 0's worn cell was not accepted once");
                return;
            }
            const Duration started = last_time(kAccepted0);
            const int ends = count(kOverByTime0);
            bool bay1_out = false;
            while (count(kOverByTime0) == ends) {
                if (!wait(
                        [&] {
                            return count(kOverByTime0) > ends ||
                                   (!bay1_out && count(kFull[1]) > full1);
                        },
                        17h, "bay 0's time limit"))
                    return;
                if (!bay1_out && count(kFull[1]) > full1) {
                    board_.bay(1).remove();
                    bay1_out = true;
                    ++report_.charges_ended;
                }
            }
            report_.time_limit_after = last_time(kOverByTime0) - started;
            // 57,600,000 ms counted as two ticks each, so 115,200,000 ticks of
            // 36 001 cycles (16 h and 1.6 s). The count starts from the pass in
            // which the cell was accepted, whose own tests (up to about 1.2 s) come
            // before the acceptance; it ends on the next pass (at most 0.2 s).
            const Duration limit = kTick * 115'200'000;
            if (report_.time_limit_after < limit - 1500ms ||
                report_.time_limit_after > limit + 200ms) {
                fail("bay 0's charge ended by time " + sim::format_time(report_.time_limit_after) +
                     " after it began, not 16 hours of ticks");
                return;
            }
            ++report_.charges_ended;
            board_.bay(0).remove();
            if (!bay1_out) {
                fail("bay 1's fast charge did not end within bay 0's 16 hours");
                return;
            }
        }
        if (!idle(5s) || !to_start()) return;
    }

    // Long after the wrap, the keys still open the main menu.
    void keys_after_everything() {
        if (!to_start() || !tap(Key::Enter) || !idle(100ms)) return;
        const auto screen = sim::read_screen(board_);
        if (screen.lines[0] != "===系统功能===")
            fail("ENTER did not open the main menu:\n" + screen.text());
        watch_.check_complete_lines();
    }

    Plan plan_;
    sim::Board board_;
    fuzz::Watch watch_;
    Report report_;
    INT32U last_tick_ = 0;
    int last_scans_ = 0;
    Duration last_scan_at_{0};
    Duration last_housekeeping_{0};
    std::array<Duration, 2> probes_checked_to_{};
    std::vector<Line> lines_;
    std::size_t parsed_ = 0;
    std::map<std::string, int, std::less<>> counts_;
    std::map<std::string, Duration, std::less<>> last_start_;
};

}  // namespace

Report run(const Plan& plan) { return Soak(plan).go(); }

}  // namespace soak
