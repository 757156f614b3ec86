#include "serve_session.h"

#include <algorithm>
#include <cstdio>

#include "board_view.h"
#include "duration.h"
#include "recorder.h"
#include "report.h"

namespace simtool {

namespace {

using Clock = Pacer::Clock;
using namespace std::chrono_literals;

// A page redraws some 25 times a second: more is lost on the eye, and each
// update costs the board a little of its time.
constexpr auto kPublishEvery = 40ms;
// The longest the board's thread keeps to itself before it looks at the work
// handed to it: what a key press from the page may wait.
constexpr auto kSliceBudget = 10ms;
// Virtual time per call of the runner: the runner stops at its events and
// samples within a slice anyway.
constexpr sim::Duration kSlice = std::chrono::milliseconds(20);
// Plot points per update in steady running; the first message of a page
// carries more, thinned over the whole run.
constexpr std::size_t kPointsPerUpdate = 50;
constexpr std::size_t kPointsFirst = 4000;
// The log lines a page opened late is sent.
constexpr std::size_t kPageLines = 5000;
// The plot's points: a page draws a few thousand, and the points thin evenly
// over the whole run when there are more.
constexpr std::size_t kMostPoints = std::size_t{1} << 18;

void append_number(std::string& out, double value, const char* format) {
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

const char* led_colour(const LedReading& led) {
    if (led.red && led.green) return "orange";
    if (led.red) return "red";
    if (led.green) return "green";
    return "off";
}

}  // namespace

ServeSession::ServeSession(Runner& runner, double speed)
    : runner_(runner), files_(runner), history_(runner, kMostPoints), pacer_(speed) {
    runner_.bound_board_records();
    runner_.on_line([this](const LogLine& line) { new_lines_.push_back(log_line_json(line)); });
    // The cells the page offers to insert: the scenario's, else a default one.
    static_json_ = run_header_json(runner_) + ",\"cells\":[";
    for (int bay = 0; bay < 2; ++bay) {
        const sim::CellParams cell = runner_.scenario().cells[bay].value_or(sim::CellParams{});
        static_json_ += bay ? ",{" : "{";
        append_number(static_json_ += "\"capacity_mAh\":", cell.capacity_mAh, "%g");
        append_number(static_json_ += ",\"state_of_charge\":", cell.state_of_charge, "%g");
        append_number(static_json_ += ",\"internal_resistance_mohm\":",
                      cell.internal_resistance_ohm * 1000, "%g");
        static_json_ += "}";
    }
    static_json_ += "]";
    // The scenario's cells and settings are in place before the first request
    // can see the board.
    runner_.advance(runner_.now());
    pacer_.anchor(runner_.now());
    publish();
    thread_ = std::thread([this] { loop(); });
}

ServeSession::~ServeSession() { stop(); }

void ServeSession::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    queue_cv_.notify_all();
    thread_.join();
    published_cv_.notify_all();
}

void ServeSession::set_speed(double speed) {
    pacer_.set_speed(speed, runner_.now());
    speed_window_.clear();
}

void ServeSession::set_paused(bool paused) {
    paused_ = paused;
    pacer_.anchor(runner_.now());
    speed_window_.clear();
}

void ServeSession::step(sim::Duration span) {
    if (!runner_.finished()) runner_.advance(runner_.now() + span);
    pacer_.anchor(runner_.now());
}

void ServeSession::run_queued() {
    std::deque<std::function<std::function<void()>()>> work;
    {
        std::lock_guard lock(queue_mutex_);
        work.swap(queue_);
        queued_ = false;
    }
    if (work.empty()) return;
    std::vector<std::function<void()>> answers;
    answers.reserve(work.size());
    for (auto& job : work) answers.push_back(job());
    publish();
    for (auto& answer : answers) answer();
}

bool ServeSession::advance_slice() {
    const auto budget_end = Clock::now() + kSliceBudget;
    if (pacer_.speed() <= 0) {
        while (!runner_.finished() && !queued_ && Clock::now() < budget_end)
            runner_.advance(runner_.now() + kSlice);
        return false;
    }
    const sim::Duration target = pacer_.target(runner_.now(), {});
    while (!runner_.finished() && !queued_ && runner_.now() < target && Clock::now() < budget_end)
        runner_.advance(std::min(target, runner_.now() + kSlice));
    // Too slow for the speed asked: run at what the machine gives.
    if (runner_.now() + std::chrono::seconds(1) < pacer_.target(runner_.now(), {}))
        pacer_.anchor(runner_.now());
    return runner_.now() >= target;
}

void ServeSession::loop() {
    auto next_publish = Clock::now() + kPublishEvery;
    while (!stopping_) {
        // What a request changed reaches the pages at once.
        const bool worked = queued_;
        run_queued();
        const bool running = !paused_ && !runner_.finished();
        const bool caught_up = running && advance_slice();
        const auto now = Clock::now();
        if (worked || now >= next_publish) {
            publish();
            next_publish = now + kPublishEvery;
        }
        // Paced and up to time, paused or over: nothing to do for a few
        // milliseconds, until the next update, or until work comes in.
        if (!running || caught_up) {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait_until(lock, std::min(next_publish, Clock::now() + 5ms),
                                 [this] { return !queue_.empty() || stopping_; });
        }
    }
    run_queued();
}

std::string ServeSession::state_json() {
    sim::Board& board = runner_.board();
    std::string out = "{\"time_s\":";
    append_number(out, sim::seconds(runner_.now()), "%.6f");
    out += ",\"speed\":";
    append_number(out, pacer_.speed(), "%g");
    out += paused_ ? ",\"paused\":true" : ",\"paused\":false";
    // Virtual seconds per wall second over the last second.
    double achieved = 0;
    if (speed_window_.size() > 1 && !paused_ && !runner_.finished()) {
        const double wall =
            std::chrono::duration<double>(speed_window_.back().first - speed_window_.front().first)
                .count();
        if (wall > 0)
            achieved =
                sim::seconds(speed_window_.back().second - speed_window_.front().second) / wall;
    }
    out += ",\"achieved\":";
    append_number(out, achieved, "%.1f");
    out += ",\"result\":" + result_json(runner_);
    out += ",\"waiting_for\":" + json_string(runner_.waiting_for());
    out += ",\"leds\":[";
    for (int bay = 0; bay < 2; ++bay) {
        const LedReading led = read_led(board, bay);
        out += std::string(bay ? "," : "") + "{\"red\":" + (led.red ? "true" : "false") +
               ",\"green\":" + (led.green ? "true" : "false") + ",\"colour\":\"" + led_colour(led) +
               "\"}";
    }
    out += "],\"bays\":[";
    for (int bay = 0; bay < 2; ++bay) {
        const BayReading r = read_bay(board, bay);
        out += bay ? ",{" : "{";
        out += std::string("\"occupied\":") + (r.occupied ? "true" : "false");
        append_number(out += ",\"volts\":", r.volts, "%.4f");
        append_number(out += ",\"milliamps\":", r.milliamps, "%.1f");
        append_number(out += ",\"charge_mAh\":", r.charge_mAh, "%.2f");
        append_number(out += ",\"capacity_mAh\":", r.capacity_mAh, "%.0f");
        out += ",\"charge_compare\":" + std::to_string(r.charge_compare);
        out += ",\"discharge_compare\":" + std::to_string(r.discharge_compare);
        out += ",\"state\":{";
        if (runner_.image().bay_state) {
            const auto values = runner_.image().bay_state(board, bay);
            const auto& names = runner_.image().state_columns;
            for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
                if (i) out += ',';
                out += json_string(names[i]);
                out += ':';
                out += std::to_string(values[i]);
            }
        }
        out += "}}";
    }
    out += "],\"inputs\":{";
    for (std::size_t i = 0; i < held_.size(); ++i) {
        if (i) out += ',';
        out += json_string(held_[i].first);
        out += ':';
        append_number(out, held_[i].second, "%.4f");
    }
    out += "}";
    if (runner_.image().has_display()) {
        out += std::string(",\"backlight\":") + (backlight_on(board) ? "true" : "false");
        out += ",\"screen\":\"" + base64(display_bits(runner_)) + "\"";
        out += ",\"screen_text\":" + json_string(runner_.image().display->text(board));
    }
    if (runner_.image().report) {
        out += ",\"report\":[";
        const auto lines = runner_.image().report(runner_.log());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += ',';
            out += json_string(lines[i]);
        }
        out += "]";
    }
    out += ",\"log_lines\":" + std::to_string(runner_.lines_seen());
    return out + "}";
}

void ServeSession::publish() {
    const auto wall = Clock::now();
    if (!paused_ && !runner_.finished()) {
        speed_window_.emplace_back(wall, runner_.now());
        while (speed_window_.size() > 2 && wall - speed_window_.front().first > 1s)
            speed_window_.pop_front();
    }
    std::string state = state_json();
    std::lock_guard lock(published_mutex_);
    const auto& points = history_.points();
    const bool thinned = history_.thinned() != thinned_;
    if (state == state_ && new_lines_.empty() && points.size() == points_.size() && !thinned)
        return;
    for (auto& line : new_lines_) lines_.push_back(std::move(line));
    new_lines_.clear();
    while (lines_.size() > kPageLines) {
        lines_.pop_front();
        ++lines_base_;
    }
    if (thinned) {
        points_ = points;
        thinned_ = history_.thinned();
    } else {
        points_.insert(points_.end(), points.begin() + static_cast<std::ptrdiff_t>(points_.size()),
                       points.end());
    }
    state_ = std::move(state);
    ++seq_;
    published_cv_.notify_all();
}

std::uint64_t ServeSession::updates() const {
    std::lock_guard lock(published_mutex_);
    return seq_;
}

std::string ServeSession::first_message(Cursor& cursor) {
    std::lock_guard lock(published_mutex_);
    std::string out =
        "event: hello\ndata: {" + static_json_ + ",\"state\":" + state_ + ",\"log\":[";
    for (std::size_t i = 0; i < lines_.size(); ++i) out += (i ? "," : "") + lines_[i];
    out += "],\"plot\":" + plot_json(points_, 0, points_.size(), kPointsFirst) + "}\n\n";
    cursor = {seq_, lines_base_ + lines_.size(), points_.size(), thinned_};
    return out;
}

std::string ServeSession::next_message(Cursor& cursor, std::chrono::milliseconds wait) {
    std::unique_lock lock(published_mutex_);
    if (!published_cv_.wait_for(lock, wait, [&] { return seq_ != cursor.seq || stopping_; }) ||
        seq_ == cursor.seq)
        return "";
    std::string out = "event: update\ndata: {\"state\":" + state_ + ",\"log\":[";
    // A page that fell behind by more than the lines kept gets those.
    const std::size_t from =
        static_cast<std::size_t>(std::max(cursor.line, lines_base_) - lines_base_);
    for (std::size_t i = from; i < lines_.size(); ++i) out += (i > from ? "," : "") + lines_[i];
    // Points thinned since the page's last update: the page gets the whole plot
    // again, in place of its own.
    if (cursor.thinned != thinned_) {
        out += "],\"plot_reset\":true,\"plot\":" +
               plot_json(points_, 0, points_.size(), kPointsFirst) + "}\n\n";
    } else {
        out += "],\"plot\":" + plot_json(points_, cursor.point, points_.size(), kPointsPerUpdate) +
               "}\n\n";
    }
    cursor = {seq_, lines_base_ + lines_.size(), points_.size(), thinned_};
    return out;
}

}  // namespace simtool
