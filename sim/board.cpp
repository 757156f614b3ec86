#include "board.h"

#include <csignal>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform_reg.h"
#include "stm32f10x.h"

// The image linked with the board: its entry point (main, compiled as
// firmware_main for the host, an ordinary C++ function then) and its SysTick vector.
int firmware_main();
extern "C" void SysTickHandler(void);

namespace sim {

namespace {
Board* g_board = nullptr;
// Whether a board was made in this process before (its image's statics are no
// longer the load-time ones), and whether the next one may be made all the same.
bool g_board_made = false;
bool g_another_board_allowed = false;

// A processor fault of the image (an invalid access, a division by zero, which
// the Cortex-M3 would answer with 0 but the host traps) ends the run; the outputs
// keep their last levels, as in the chip's endless fault loop. The handler only
// formats into a fixed buffer and leaves the fiber.
char g_signal_fault[160];
volatile std::sig_atomic_t g_signal_faulted = 0;

void on_processor_fault(int signal, siginfo_t* info, void*) {
    Board* board = g_board;
    Fiber* fiber = board != nullptr ? board->fiber_for_signals() : nullptr;
    if (fiber == nullptr || !fiber->inside()) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char* what = signal == SIGSEGV ? "invalid memory access"
                       : signal == SIGBUS ? "bus error"
                       : signal == SIGFPE ? "arithmetic fault (integer division by zero?)"
                                          : "illegal instruction";
    std::snprintf(g_signal_fault, sizeof g_signal_fault, "hard fault of the image: %s at address %p", what,
                  info->si_addr);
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
constexpr std::uint32_t kPageShift = 10;  // peripherals sit on 1 KB boundaries
constexpr Duration kForever = Duration::max();
}  // namespace

std::string format_time(Duration d) {
    char text[48];
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    std::snprintf(text, sizeof text, "%lld.%06lld s", static_cast<long long>(us / 1'000'000),
                  static_cast<long long>(us % 1'000'000));
    return text;
}

Board::Board(BoardOptions options)
    : options_(options),
      rcc_(*this, options.crystal_starts, options.crystal_startup),
      scs_(*this),
      gpioa_(*this, Port::A),
      gpiob_(*this, Port::B),
      gpioc_(*this, Port::C),
      usart1_(*this),
      dma1_(*this),
      adc1_(*this, analog_, dma1_),
      tim2_(*this, "TIM2", Bus::APB1),
      tim3_(*this, "TIM3", Bus::APB1),
      bay0_(bay0_params(), [this] { return now_; }),
      bay1_(bay1_params(), [this] { return now_; }),
      spi2_(*this, "SPI2", PinId{Port::B, 14}),
      lcd_(*this, spi2_, LcdPins{PinId{Port::B, 14}, PinId{Port::B, 11}, PinId{Port::B, 12}}),
      periph_pages_(host_bus::kPeriphSize >> kPageShift),
      scs_pages_(host_bus::kScsSize >> kPageShift) {
    // The host compile's state is static: one board runs it per process. The ARM
    // core keeps the image's state in its own memory, so its boards have no limit.
    if (options_.image.empty()) {
        if (g_board != nullptr) {
            throw std::logic_error(
                "one virtual board per process: the firmware's static state cannot be reset in place");
        }
        if (g_board_made && !g_another_board_allowed) {
            throw std::logic_error(
                "one virtual board per process: an earlier board left the firmware's static state "
                "behind, and a new board would inherit it (see Board::allow_another_board)");
        }
        g_board_made = true;
        g_another_board_allowed = false;
        g_board = this;
    }
    map(RCC_BASE, 0x400, rcc_, std::nullopt);
    map(FLASH_R_BASE, 0x400, flash_, std::nullopt);
    map(SCS_BASE, 0x1000, scs_, std::nullopt);
    map(GPIOA_BASE, 0x400, gpioa_, ClockGate{Bus::APB2, 2});
    map(GPIOB_BASE, 0x400, gpiob_, ClockGate{Bus::APB2, 3});
    map(GPIOC_BASE, 0x400, gpioc_, ClockGate{Bus::APB2, 4});
    map(USART1_BASE, 0x400, usart1_, ClockGate{Bus::APB2, 14});
    map(ADC1_BASE, 0x400, adc1_, ClockGate{Bus::APB2, 9});
    map(DMA1_BASE, 0x400, dma1_, ClockGate{Bus::AHB, 0});
    map(TIM2_BASE, 0x400, tim2_, ClockGate{Bus::APB1, 0});
    map(TIM3_BASE, 0x400, tim3_, ClockGate{Bus::APB1, 1});
    map(IWDG_BASE, 0x400, iwdg_, std::nullopt);  // on the LSI, outside the RCC's gates
    // The four PWM outputs: PA0/PA1 charge (TIM2), PA6/PA7 discharge (TIM3).
    gpioa_.set_alternate_level([this](int pin) {
        switch (pin) {
        case 0: return tim2_.output_level(1);
        case 1: return tim2_.output_level(2);
        case 6: return tim3_.output_level(1);
        case 7: return tim3_.output_level(2);
        default: return Level::Z;
        }
    });
    tim2_.add_duty_listener([this](int, const DutyEvent&) { gpioa_.refresh(); });
    tim3_.add_duty_listener([this](int, const DutyEvent&) { gpioa_.refresh(); });
    connect_bays();
    map(SPI2_BASE, 0x400, spi2_, ClockGate{Bus::APB1, 14});
    add_pin_listener([this](const PinEvent& e) { lcd_.pin_changed(e); });
    if (!options_.image.empty()) {
        arm_ = std::make_unique<ArmCore>(*this, ElfImage::load(options_.image));
    } else {
        install_fault_handlers();
        fiber_ = std::make_unique<Fiber>([this] {
            firmware_main();
            raise_fault("the image's main returned");
        });
    }
    reschedule();
}

Board::~Board() {
    if (g_board == this) g_board = nullptr;
}

void Board::allow_another_board() { g_another_board_allowed = true; }

Board& Board::current() {
    if (g_board == nullptr) {
        std::fputs("firmware code ran without a virtual board: construct sim::Board first\n", stderr);
        std::abort();
    }
    return *g_board;
}

void Board::map(std::uint32_t base, std::uint32_t size, Device& device, std::optional<ClockGate> gate) {
    auto& pages = base >= host_bus::kScsBase ? scs_pages_ : periph_pages_;
    const std::uint32_t origin = base >= host_bus::kScsBase ? host_bus::kScsBase : host_bus::kPeriphBase;
    // A device owns whole 1 KB pages; offsets it sees count from its base.
    const std::uint32_t first = (base - origin) >> kPageShift;
    const std::uint32_t count = std::max<std::uint32_t>(1, size >> kPageShift);
    for (std::uint32_t page = first; page < first + count; ++page) pages.at(page) = Mapping{&device, base, gate};
}

Board::Mapping* Board::lookup(std::uint32_t address) {
    if (address >= host_bus::kPeriphBase && address - host_bus::kPeriphBase < host_bus::kPeriphSize)
        return &periph_pages_[(address - host_bus::kPeriphBase) >> kPageShift];
    if (address >= host_bus::kScsBase && address - host_bus::kScsBase < host_bus::kScsSize)
        return &scs_pages_[(address - host_bus::kScsBase) >> kPageShift];
    return nullptr;
}

std::uint32_t Board::read(std::uint32_t address) {
    Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "read of unmapped address 0x%08X", address);
        raise_fault(text);
        return 0;
    }
    if (m->gate && !rcc_.clock_enabled(m->gate->bus, m->gate->bit)) return 0;
    return static_cast<std::uint32_t>(m->device->read(address - m->base));
}

void Board::write(std::uint32_t address, std::uint32_t value) {
    Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "write of unmapped address 0x%08X", address);
        raise_fault(text);
        return;
    }
    if (m->gate && !rcc_.clock_enabled(m->gate->bus, m->gate->bit)) return;
    m->device->write(address - m->base, value);
}

std::optional<std::uint32_t> Board::debugger_read(std::uint32_t address,
                                                std::string* unmodelled) {
    const Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) return std::nullopt;
    const std::optional<std::string> before = fault_;
    const std::uint32_t value = read(address);
    if (fault_ == before) return value;
    fault_ = before;
    if (unmodelled != nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*s+0x%02X", static_cast<int>(m->device->name().size()),
                      m->device->name().data(), address - m->base);
        *unmodelled = text;
    }
    return 0;
}

bool Board::debugger_write(std::uint32_t address, std::uint32_t value) {
    const Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) return false;
    const std::optional<std::string> before = fault_;
    write(address, value);
    if (fault_ == before) return true;
    fault_ = before;
    return false;
}

std::optional<Duration> Board::next_change_of(std::uint32_t address) {
    Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) return Duration::max();
    if (m->gate && !rcc_.clock_enabled(m->gate->bus, m->gate->bit)) return Duration::max();
    return m->device->next_change_of(address - m->base);
}

void Board::write_image_memory(std::uintptr_t address, const void* data, std::size_t size) {
    if (!arm_) {
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return;
    }
    if (address > 0xFFFFFFFFu || !arm_->write_memory(static_cast<std::uint32_t>(address), data, size)) {
        char text[96];
        std::snprintf(text, sizeof text, "DMA1 writes to 0x%08llX, outside RAM",
                      static_cast<unsigned long long>(address));
        raise_fault(text);
    }
}

void Board::elapse(Duration d) {
    now_ += d;
    sync_sampling();
    if (now_ >= next_event_) service();
}

Board::Decoded Board::decode(const void* reg) {
    const auto* p = static_cast<const unsigned char*>(reg);
    if (p >= host_bus::periph_window && p < host_bus::periph_window + host_bus::kPeriphSize) {
        const auto offset = static_cast<std::uint32_t>(p - host_bus::periph_window);
        return {&periph_pages_[offset >> kPageShift], host_bus::kPeriphBase + offset};
    }
    if (p >= host_bus::scs_window && p < host_bus::scs_window + host_bus::kScsSize) {
        const auto offset = static_cast<std::uint32_t>(p - host_bus::scs_window);
        return {&scs_pages_[offset >> kPageShift], host_bus::kScsBase + offset};
    }
    raise_fault("register access outside the peripheral map");
    return {nullptr, 0};
}

std::uintptr_t Board::bus_read(const void* reg) {
    const Decoded d = decode(reg);
    elapse_cycles(kAccessCycles);
    if (d.mapping == nullptr || d.mapping->device == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "read of unmapped address 0x%08X", d.address);
        raise_fault(text);
        return 0;
    }
    if (d.mapping->gate && !rcc_.clock_enabled(d.mapping->gate->bus, d.mapping->gate->bit)) return 0;
    const std::uintptr_t value = d.mapping->device->read(d.address - d.mapping->base);
    // What the access made happen (a byte completing) may end a run_until here.
    if (check_condition_) service();
    return value;
}

void Board::bus_write(void* reg, std::uintptr_t value) {
    const Decoded d = decode(reg);
    elapse_cycles(kAccessCycles);
    if (d.mapping == nullptr || d.mapping->device == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "write of unmapped address 0x%08X", d.address);
        raise_fault(text);
        return;
    }
    if (d.mapping->gate && !rcc_.clock_enabled(d.mapping->gate->bus, d.mapping->gate->bit)) return;
    d.mapping->device->write(d.address - d.mapping->base, value);
    if (check_condition_) service();
}

void Board::elapse_cycles(std::int64_t core_cycles) {
    now_ += rcc_.hclk_cycle() * core_cycles;
    sync_sampling();
    if (now_ >= next_event_) service();
}

void Board::spin() {
    now_ += rcc_.hclk_cycle() * kSpinCycles;
    if (now_ < next_event_) {
        if (next_event_ == kForever) {
            raise_fault("the image waits in a loop that only an interrupt can end, and none is due");
            return;
        }
        now_ = next_event_;
    }
    sync_sampling();
    service();
}

void Board::advance_to(Duration t) {
    if (arm_ || t <= now_) return;
    deliver_ticks_until(t);
    if (now_ < t) now_ = t;
    sync_sampling();
    if (now_ >= next_event_) service();
}

void Board::deliver_ticks_until(Duration t) {
    while (!fault_) {
        const auto wrap = scs_.next_wrap();
        if (!wrap || *wrap > t) break;
        if (now_ < *wrap) now_ = *wrap;
        const bool raise = scs_.take_wrap();
        update_bays();
        if (raise && arm_) {
            // The emulated core takes the tick itself; what the image did up to it
            // is looked at now, as the host core looks after its handler.
            arm_->raise(15);
            if (condition_ != nullptr) check_condition_ = true;
        } else if (raise && !in_handler_) {
            sync_sampling();
            in_handler_ = true;
            now_ += rcc_.hclk_cycle() * kExceptionCycles;
            SysTickHandler();
            in_handler_ = false;
            if (condition_ != nullptr) check_condition_ = true;
        }
    }
    reschedule();
}

void Board::service() {
    for (Timer* tim : {&tim2_, &tim3_})
        if (const auto change = tim->next_change(); change && *change <= now_) tim->sync();
    deliver_ticks_until(now_);
    if (const auto expiry = iwdg_.expiry(); expiry && *expiry <= now_) watchdog_reset();
    if (fault_) {
        stop_here();
        return;
    }
    if (check_condition_ && condition_ != nullptr) {
        check_condition_ = false;
        if ((*condition_)()) {
            condition_met_ = true;
            stop_here();
            return;
        }
    }
    if (deadline_ && now_ >= *deadline_) stop_here();
}

void Board::stop_here() {
    if (arm_) {
        arm_->request_stop();
        return;
    }
    if (fiber_ && fiber_->inside()) {
        fiber_->yield();
        // Resumed by the next run: its deadline and condition are in place.
        if (fault_) stop_here();
    }
}

void Board::reschedule() {
    Duration next = kForever;
    if (const auto wrap = scs_.next_wrap()) next = *wrap;
    for (const Timer* tim : {&tim2_, &tim3_})
        if (const auto change = tim->next_change(); change && *change < next) next = *change;
    if (const auto expiry = iwdg_.expiry(); expiry && *expiry < next) next = *expiry;
    if (deadline_ && *deadline_ < next) next = *deadline_;
    next_event_ = next;
}

void Board::clock_changed(Duration old_hclk) {
    // Wait states the flash needs: none up to 24 MHz, one up to 48, two above.
    const int needed = rcc_.sysclk_hz() > 48'000'000 ? 2 : rcc_.sysclk_hz() > 24'000'000 ? 1 : 0;
    if (rcc_.running_on_pll() && flash_.latency() < needed) {
        raise_fault("flash latency of " + std::to_string(flash_.latency()) +
                    " wait states is too low for a " + std::to_string(rcc_.sysclk_hz() / 1'000'000) +
                    " MHz system clock");
    }
    scs_.clock_changed(old_hclk);
    tim2_.clock_changed();
    tim3_.clock_changed();
    adc1_.clock_changed();
}

void Board::raise_fault(const std::string& message) {
    if (!fault_) fault_ = message + " (at " + format_time(now_) + ")";
    if (arm_ || (fiber_ && fiber_->inside())) {
        stop_here();
    } else {
        throw FirmwareFault(*fault_);
    }
}

void Board::reset_outputs() {
    iwdg_.reset_state();
    for (Gpio* port : {&gpioa_, &gpiob_, &gpioc_}) {
        port->write(0x00, 0x44444444);  // CRL, CRH: floating inputs
        port->write(0x04, 0x44444444);
        port->write(0x0C, 0);  // ODR
    }
    for (Timer* tim : {&tim2_, &tim3_}) {
        tim->write(0x00, 0);  // CR1: stopped
        tim->write(0x20, 0);  // CCER: no channel drives its pin
    }
}

void Board::reset_devices() {
    reset_outputs();
    // The peripherals stopped and their clocks off, the core back on the internal
    // oscillator; what lies outside the chip (the cells, the LCD, the keys) and
    // what the board recorded stay as they are.
    usart1_.write(0x0C, 0);  // CR1: UE off
    spi2_.write(0x00, 0);    // CR1: SPE off
    adc1_.write(0x08, 0);    // CR2: ADON off
    dma1_.write(0x08, 0);    // CCR1: channel off
    scs_.write(0x10, 0);     // SysTick CTRL: stopped
    rcc_.write(0x04, 0);     // CFGR: HSI as the system clock, prescalers at 1
    rcc_.write(0x00, 0x00000083);  // CR: HSE and PLL off
    rcc_.write(0x14, 0x14);        // AHBENR: SRAM and FLITF, as at reset
    rcc_.write(0x18, 0);
    rcc_.write(0x1C, 0);
    flash_.write(0x00, 0x30);  // ACR: prefetch on, no wait states
}

void Board::watchdog_reset() {
    watchdog_resets_.push_back(now_);
    reset_outputs();
    // The message is in place before the run stops: a temporary passed down from
    // inside the image's fiber, which is never resumed, would never be destroyed.
    if (!fault_) {
        fault_ = std::string("the independent watchdog reset the chip: the main loop stopped "
                             "reloading it (at ") +
                 format_time(now_) + ")";
    }
    raise_fault(*fault_);
}

void Board::unmodelled(const Device& device, std::uint32_t offset) {
    char text[96];
    std::snprintf(text, sizeof text, "access to unmodelled register %.*s+0x%02X",
                  static_cast<int>(device.name().size()), device.name().data(), offset);
    raise_fault(text);
}

void Board::record_pin(const PinEvent& event) {
    pin_history_.push_back(event);
    for (const auto& listener : pin_listeners_) listener(event);
}

void Board::forget_history() {
    pin_history_.clear();
    tim2_.forget_history();
    tim3_.forget_history();
    keypad_.forget_scan_times();
    lcd_.clear_log();
}

void Board::add_pin_listener(std::function<void(const PinEvent&)> listener) {
    pin_listeners_.push_back(std::move(listener));
}

RunEnd Board::run_for(Duration duration) {
    if (fault_) return RunEnd::Faulted;
    deadline_ = now_ + duration;
    reschedule();
    if (arm_) {
        arm_->run();
    } else {
        fiber_->resume();
    }
    if (g_signal_faulted != 0) {
        g_signal_faulted = 0;
        if (!fault_) fault_ = std::string(g_signal_fault) + " (at " + format_time(now_) + ")";
    }
    deadline_.reset();
    reschedule();
    return fault_ ? RunEnd::Faulted : RunEnd::TimeUp;
}

bool Board::run_until(const std::function<bool()>& done, Duration timeout) {
    if (fault_) return false;
    if (done()) return true;
    condition_ = &done;
    condition_met_ = false;
    run_for(timeout);
    condition_ = nullptr;
    return condition_met_ || (!fault_ && done());
}

}  // namespace sim
