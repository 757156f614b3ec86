// The first core of the board: the host compile of the image, a shared object
// loaded by path (host_image.h), run on a fiber. Its register accesses reach the
// board's system bus through the bus table the core attaches it to (host_bus.h),
// its waits the board's scheduler through PlatformSpin; it hands control back at
// those points. SysTick is taken at the first of them after a tick falls due, by
// calling the image's handler on the fiber.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core.h"
#include "fiber.h"
#include "host_bus.h"
#include "host_image.h"

namespace sim {

class Board;

class HostCore final : public Core {
public:
    // The image's copy starts from its load-time state.
    HostCore(Board& board, const std::string& image_path);
    ~HostCore() override;

    void run() override;
    bool request_stop() override;
    // SysTick runs the image's handler now, unless the image is in it already;
    // the images use no other exception.
    void raise(int exception) override;
    // The image's state goes back to its load-time contents, as its start-up code
    // leaves it, and main starts again on a new fiber.
    void reset() override;
    // The image keeps no RAM outside its .data and .bss, which its start-up
    // code sets anyway.
    void clear_memory() override {}
    bool image_called_from_host() const override { return !fiber_->inside(); }
    bool read_memory(std::uint64_t address, void* out, std::size_t size) const override;
    bool write_memory(std::uint64_t address, const void* in, std::size_t size) override;
    std::optional<Symbol> symbol(std::string_view name) const override;

    const HostImage& image() const { return image_; }
    bool in_handler() const { return in_handler_; }
    // Whether the handler ran since the last call: the loop turn that follows is
    // not idle, the loop has yet to look at what the handler changed.
    bool take_handler_ran() { return std::exchange(handler_ran_, false); }
    Fiber& fiber() { return *fiber_; }

    // Exception entry and return of the SysTick handler, in core cycles.
    static constexpr std::int64_t kExceptionCycles = 24;

private:
    void start();

    Board& board_;
    HostImage image_;
    HostBus host_bus_;
    HostImageBus bus_;
    std::unique_ptr<Fiber> fiber_;
    bool in_handler_ = false;
    bool handler_ran_ = false;
};

}  // namespace sim
