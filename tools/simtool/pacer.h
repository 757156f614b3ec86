// Keeps virtual time in step with the wall clock at a chosen speed.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "virtual_time.h"

namespace simtool {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // speed: virtual seconds per wall second; 0 runs as fast as possible.
    explicit Pacer(double speed) : speed_(speed) {}

    double speed() const { return speed_; }
    void set_speed(double speed, sim::Duration virtual_now) {
        speed_ = speed;
        anchor(virtual_now);
    }
    void anchor(sim::Duration virtual_now) {
        wall_start_ = Clock::now();
        virtual_start_ = virtual_now;
    }
    // Where virtual time should stand now; with no pacing, `slice` ahead.
    sim::Duration target(sim::Duration virtual_now, sim::Duration slice) const {
        if (speed_ <= 0) return virtual_now + slice;
        const double wall = std::chrono::duration<double>(Clock::now() - wall_start_).count();
        return virtual_start_ +
               sim::Duration(static_cast<std::int64_t>(wall * speed_ * sim::kReferenceHz));
    }
    // Sleeps until the wall clock has caught up with virtual time `t`: a paced
    // run only ever waits, so what happens in it, and when, is what happens at max.
    // A wait ends early once `cancelled` holds (checked every 50 ms).
    void wait_until(sim::Duration t, const std::function<bool()>& cancelled = {}) const {
        if (speed_ <= 0 || t <= virtual_start_) return;
        const double wall = sim::seconds(t - virtual_start_) / speed_;
        const auto due = wall_start_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(wall));
        while (Clock::now() < due && !(cancelled && cancelled()))
            std::this_thread::sleep_until(
                std::min(due, Clock::now() + std::chrono::milliseconds(50)));
    }
    // Virtual seconds per wall second since the anchor.
    double achieved(sim::Duration virtual_now) const {
        const double wall = std::chrono::duration<double>(Clock::now() - wall_start_).count();
        return wall > 0 ? sim::seconds(virtual_now - virtual_start_) / wall : 0;
    }

private:
    double speed_;
    Clock::time_point wall_start_ = Clock::now();
    sim::Duration virtual_start_{0};
};

}  // namespace simtool
