#include "host_core.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "board.h"

namespace sim {

namespace {
// The core whose fiber runs now on this thread: a processor fault of the image
// lands there.
thread_local HostCore* g_running = nullptr;

// A processor fault of the image (an invalid access, a division by zero, which
// the Cortex-M3 would answer with 0 but the host traps) ends the run; the outputs
// keep their last levels, as in the chip's endless fault loop. The handler only
// formats into a fixed buffer and leaves the fiber.
char g_signal_fault[160];
volatile std::sig_atomic_t g_signal_faulted = 0;

void on_processor_fault(int signal, siginfo_t* info, void*) {
    Fiber* fiber = g_running != nullptr ? &g_running->fiber() : nullptr;
    if (fiber == nullptr || !fiber->inside()) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char* what = signal == SIGSEGV  ? "invalid memory access"
                       : signal == SIGBUS ? "bus error"
                       : signal == SIGFPE ? "arithmetic fault (integer division by zero?)"
                                          : "illegal instruction";
    std::snprintf(g_signal_fault, sizeof g_signal_fault,
                  "hard fault of the image: %s at address %p", what, info->si_addr);
    g_signal_faulted = 1;
    fiber->abandon_from_signal();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCatchSignals = false;  // the sanitizer reports these itself
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCatchSignals = false;
#else
constexpr bool kCatchSignals = true;
#endif
#else
constexpr bool kCatchSignals = true;
#endif

void install_fault_handlers() {
    static bool installed = false;
    if (installed || !kCatchSignals) return;
    installed = true;
    static std::vector<char> alternate_stack(64 * 1024);
    stack_t ss{};
    ss.ss_sp = alternate_stack.data();
    ss.ss_size = alternate_stack.size();
    sigaltstack(&ss, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_processor_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
}

}  // namespace

HostCore::HostCore(Board& board, const std::string& image_path)
    : board_(board),
      image_(image_path),
      host_bus_(board.system_bus(), board.scheduler(), board, *this),
      bus_(host_bus_.table()) {
    install_fault_handlers();
    image_.entry().attach(&bus_);
    start();
}

void HostCore::start() {
    fiber_ = std::make_unique<Fiber>([this] {
        image_.entry().main();
        board_.raise_fault("the image's main returned");
    });
}

HostCore::~HostCore() {
    if (g_running == this) g_running = nullptr;
    // Firmware code called after the board has gone finds no board, not a stale one.
    image_.entry().attach(nullptr);
}

void HostCore::run() {
    HostCore* const outer = std::exchange(g_running, this);
    fiber_->resume();
    g_running = outer;
    if (g_signal_faulted != 0) {
        g_signal_faulted = 0;
        board_.record_fault(g_signal_fault);
    }
}

bool HostCore::request_stop() {
    if (!fiber_->inside()) return false;
    fiber_->yield();
    // Resumed by the next run: its deadline and condition are in place. A run
    // after a fault only leaves again.
    while (board_.fault()) fiber_->yield();
    return true;
}

void HostCore::raise(int exception) {
    if (exception != 15 || in_handler_) return;
    in_handler_ = true;
    board_.scheduler().elapse_in_exception(kExceptionCycles);
    image_.entry().systick();
    in_handler_ = false;
    handler_ran_ = true;
}

void HostCore::reset() {
    // Nothing left on the old fiber's stack is ever resumed.
    in_handler_ = false;
    handler_ran_ = false;
    fiber_.reset();
    image_.restore_state();
    start();
}

// The image shares this process's memory: the DMA's ring may be any buffer a
// test hands it.
bool HostCore::read_memory(std::uint64_t address, void* out, std::size_t size) const {
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
}

bool HostCore::write_memory(std::uint64_t address, const void* in, std::size_t size) {
    std::memcpy(reinterpret_cast<void*>(address), in, size);
    return true;
}

std::optional<Core::Symbol> HostCore::symbol(std::string_view name) const {
    const auto found = image_.symbol(name);
    if (!found) return std::nullopt;
    return Symbol{found->address, found->size};
}

}  // namespace sim
