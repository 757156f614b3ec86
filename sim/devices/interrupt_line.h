// A device's line into the core: an exception or interrupt raised for the
// interrupt controller to take.
#pragma once

namespace sim {

// Where raised exceptions go: the core's interrupt controller.
class InterruptController {
public:
    InterruptController() = default;
    InterruptController(const InterruptController&) = delete;
    InterruptController& operator=(const InterruptController&) = delete;

    // An exception by its number: 15 is SysTick, 16 on the first interrupt.
    virtual void raise(int exception) = 0;

protected:
    ~InterruptController() = default;
};

// One line into the controller, as a device holds it.
class InterruptLine {
public:
    InterruptLine(InterruptController& controller, int exception)
        : controller_(&controller), exception_(exception) {}
    void raise() const { controller_->raise(exception_); }
    int exception() const { return exception_; }

private:
    InterruptController* controller_;
    int exception_;
};

}  // namespace sim
