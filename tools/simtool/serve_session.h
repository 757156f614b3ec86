// The board behind the live page: one thread owns the runner and advances it,
// paced to the wall clock or as fast as it goes; everything else (the HTTP
// handlers) reaches the board only through work handed to that thread, which
// carries it out between two slices of virtual time. What the pages follow is
// published some 25 times a wall second and read without stopping the board.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "history.h"
#include "pacer.h"
#include "runner.h"
#include "serve_files.h"

namespace simtool {

class ServeSession {
public:
    // speed: virtual seconds per wall second, 0 as fast as possible.
    ServeSession(Runner& runner, double speed);
    ServeSession(const ServeSession&) = delete;
    ServeSession& operator=(const ServeSession&) = delete;
    ~ServeSession();

    // Runs f on the board's thread between two slices and returns what it gives
    // (or throws what it throws). The answer comes once the pages' update holds
    // what f did: a page opened after it sees the board as f left it.
    template <class F>
    auto call(F f) -> decltype(f()) {
        using Result = decltype(f());
        auto promise = std::make_shared<std::promise<Result>>();
        auto result = promise->get_future();
        {
            std::lock_guard lock(queue_mutex_);
            queue_.emplace_back([promise, f = std::move(f)]() mutable -> std::function<void()> {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        f();
                        return [promise] { promise->set_value(); };
                    } else {
                        auto value = std::make_shared<Result>(f());
                        return [promise, value] { promise->set_value(std::move(*value)); };
                    }
                } catch (...) {
                    return [promise, failure = std::current_exception()] {
                        promise->set_exception(failure);
                    };
                }
            });
            queued_ = true;
        }
        queue_cv_.notify_one();
        return result.get();
    }

    // On the board's thread (inside call):
    Runner& runner() { return runner_; }
    RunHistory& history() { return history_; }
    double speed() const { return pacer_.speed(); }
    void set_speed(double speed);
    bool paused() const { return paused_; }
    void set_paused(bool paused);
    // Runs the board straight on by `span` of virtual time.
    void step(sim::Duration span);
    // The state the pages show, as JSON.
    std::string state_json();
    // serial.bin, serial.log and trace.csv as the run's output holds them, and
    // the pins' changes for pins.vcd.
    RunFiles& files() { return files_; }
    // Inputs held from the page, by pin, with their voltage.
    std::vector<std::pair<std::string, double>>& held_inputs() { return held_; }

    // For the pages' event streams, from any thread. A reader starts with
    // first_message() and then takes next_message() as updates come.
    struct Cursor {
        std::uint64_t seq = 0;
        std::uint64_t line = 0;  // of the whole run's lines
        std::size_t point = 0;
        std::uint64_t thinned = 0;
    };
    std::string first_message(Cursor& cursor);
    // An update newer than the cursor within `wait`, or "" if none came.
    std::string next_message(Cursor& cursor, std::chrono::milliseconds wait);
    // The updates published so far.
    std::uint64_t updates() const;
    void stop();
    bool stopping() const { return stopping_; }

private:
    void loop();
    void run_queued();
    // True when a paced board has caught up with the wall clock.
    bool advance_slice();
    void publish();

    Runner& runner_;
    RunFiles files_;
    RunHistory history_;
    Pacer pacer_;
    bool paused_ = false;
    std::vector<std::string> new_lines_;  // since the last publish, as JSON
    std::vector<std::pair<std::string, double>> held_;
    // Achieved speed over the last second or so of wall time.
    std::deque<std::pair<Pacer::Clock::time_point, sim::Duration>> speed_window_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    // Each job does its work and gives back what answers its caller.
    std::deque<std::function<std::function<void()>()>> queue_;
    std::atomic<bool> queued_ = false;
    std::atomic<bool> stopping_ = false;

    mutable std::mutex published_mutex_;
    std::condition_variable published_cv_;
    std::uint64_t seq_ = 0;
    std::string state_;
    // [t,"text"] of the latest log lines, the first of them the run's line
    // number lines_base_; a page opened late gets these.
    std::deque<std::string> lines_;
    std::uint64_t lines_base_ = 0;
    std::vector<PlotPoint> points_;
    std::uint64_t thinned_ = 0;  // as the history's points were when copied
    std::string static_json_;    // what never changes: image, scenario, display

    std::thread thread_;
};

}  // namespace simtool
