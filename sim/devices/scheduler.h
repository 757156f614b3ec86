// What a device needs of the board's time: the present moment, and a word to
// the scheduler when a moment the device reports (a SysTick wrap, a timer's
// preload transfer, the watchdog's expiry) has moved, so that it asks again.
// Devices read time; they never move it. The present moment is read on nearly
// every register access, so it is the scheduler's data, not a virtual call.
#pragma once

#include "virtual_time.h"

namespace sim {

class Scheduler {
public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    Duration now() const { return now_; }
    // A moment the device reports has moved: the next event is looked up again.
    virtual void reschedule() = 0;
    // Something a run's stop condition may depend on changed (a byte went out,
    // a key moved): the condition is checked at the next platform point.
    virtual void notify() = 0;

protected:
    ~Scheduler() = default;
    // Moved only by the scheduler's owner.
    Duration now_{0};
};

}  // namespace sim
