// The firmware runs on a stack of its own and hands control back to the host at
// platform points; only one side runs at a time, so everything stays
// deterministic.
#pragma once

#include <ucontext.h>

#include <functional>
#include <memory>

namespace sim {

class Fiber {
public:
    explicit Fiber(std::function<void()> body, std::size_t stack_bytes = 1 << 20);
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    // From the host: run the fiber until it yields (or its body returns).
    void resume();
    // From inside the fiber: hand control back to the host.
    void yield();

    // From a signal handler that interrupted the fiber (a processor fault of the
    // image): leave the fiber for good and continue the host after its resume().
    [[noreturn]] void abandon_from_signal();

    bool inside() const { return inside_; }
    bool finished() const { return finished_; }

private:
    static void trampoline(unsigned lo, unsigned hi);

    std::function<void()> body_;
    std::unique_ptr<char[]> stack_;
    std::size_t stack_bytes_;
    ucontext_t host_{};
    ucontext_t fiber_{};
    bool started_ = false;
    bool inside_ = false;
    bool finished_ = false;
    void* host_fake_stack_ = nullptr;
    const void* host_stack_bottom_ = nullptr;
    std::size_t host_stack_size_ = 0;
};

}  // namespace sim
