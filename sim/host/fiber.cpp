/*
 * Runs a function on its own stack and switches between it and the host with ucontext. resume()
 * enters the fiber and returns when the body yields, finishes or is abandoned; host_ and fiber_
 * hold the side that is not running. Each ordinary switch is bracketed by start_switch() before
 * and finish_switch() after, on the stack arrived at.
 */
#include "fiber.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif

#ifdef SIM_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

namespace {
// AddressSanitizer must be told about every stack switch.
void start_switch(void** fake_stack, const void* bottom, std::size_t size) {
#ifdef SIM_ASAN
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}
void finish_switch(void* fake_stack, const void** bottom, std::size_t* size) {
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}
}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stack_bytes)
    : body_(std::move(body)), stack_(new char[stack_bytes]), stack_bytes_(stack_bytes) {}

// Destroying an unfinished fiber frees its stack without unwinding it, so destructors of the
// body's locals do not run.
Fiber::~Fiber() = default;

void Fiber::trampoline(unsigned lo, unsigned hi) {
    // The fiber's stack begins here. Marking the return address as undefined ends
    // every backtrace taken on it (gdb's, a sanitizer's) at this frame, where it
    // would otherwise run on into glibc's context-start stub and a null frame.
#if defined(__x86_64__)
    asm volatile(".cfi_undefined rip");
#elif defined(__aarch64__)
    asm volatile(".cfi_undefined x30");
#endif
    // makecontext passes int-sized arguments, so the pointer arrives as two 32-bit halves.
    auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
    // The first arrival has no saved fake stack to restore; it records the host stack's bounds,
    // which the switch back needs.
    finish_switch(nullptr, &self->host_stack_bottom_, &self->host_stack_size_);
    self->body_();
    self->finished_ = true;
    self->inside_ = false;
    // A null save slot tells AddressSanitizer that this stack is being left for good.
    start_switch(nullptr, self->host_stack_bottom_, self->host_stack_size_);
    // Returning instead would end the thread, since uc_link is null.
    setcontext(&self->host_);
}

void Fiber::resume() {
    if (inside_) throw std::logic_error("Fiber::resume called from inside the fiber");
    if (finished_) return;
    if (!started_) {
        started_ = true;
        getcontext(&fiber_);
        fiber_.uc_stack.ss_sp = stack_.get();
        fiber_.uc_stack.ss_size = stack_bytes_;
        fiber_.uc_link = nullptr;
        const auto self = reinterpret_cast<std::uintptr_t>(this);
        makecontext(&fiber_, reinterpret_cast<void (*)()>(&Fiber::trampoline), 2,
                    static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
    }
    inside_ = true;
    start_switch(&host_fake_stack_, stack_.get(), stack_bytes_);
    // Returns once the fiber side has cleared inside_, with finished_ set if the body is over.
    swapcontext(&host_, &fiber_);
    finish_switch(host_fake_stack_, nullptr, nullptr);
}

void Fiber::abandon_from_signal() {
    finished_ = true;
    inside_ = false;
    // Continues in resume() after its swapcontext; the fiber's stack is dropped without unwinding.
    setcontext(&host_);
    std::abort();  // setcontext does not return
}

void Fiber::yield() {
    inside_ = false;
    void* fake_stack = nullptr;
    start_switch(&fake_stack, host_stack_bottom_, host_stack_size_);
    swapcontext(&fiber_, &host_);
    // The bounds are taken again because the next resume() may come from another host stack.
    finish_switch(fake_stack, &host_stack_bottom_, &host_stack_size_);
    inside_ = true;
}

}  // namespace sim
