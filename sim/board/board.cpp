#include "board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "arm_core.h"
#include "host_core.h"
#include "host_image_abi.h"
#include "image_kind.h"
#include "netlist.h"
#include "screen.h"
#include "stm32f10x.h"

namespace sim {

namespace {
constexpr std::uint32_t kPageShift = 10;  // peripherals sit on 1 KB boundaries
constexpr Duration kForever = Duration::max();

// What each ADC channel converts, as the netlist wires the analogue lines.
AdcChannelInputs adc_channel_inputs() {
    AdcChannelInputs channels{};
    for (const netlist::AnalogLine& line : netlist::kAnalogLines)
        channels.at(static_cast<std::size_t>(line.adc_channel)) = line.input;
    return channels;
}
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
      rcc_(*this, *this, options.crystal_starts, options.crystal_startup),
      scs_(*this, *this, rcc_, InterruptLine{*this, Nvic::kSysTick}, *this),
      gpioa_(*this, *this, *this, Port::A),
      gpiob_(*this, *this, *this, Port::B),
      gpioc_(*this, *this, *this, Port::C),
      usart1_(*this, *this, rcc_, options.serial_stalls_at),
      dma1_(*this, *this),
      adc1_(*this, *this, rcc_, analog_, dma1_, adc_channel_inputs()),
      tim2_(*this, *this, rcc_, "TIM2", Bus::APB1),
      tim3_(*this, *this, rcc_, "TIM3", Bus::APB1),
      bay0_(bay0_params(), [this] { return now_; }),
      bay1_(bay1_params(), [this] { return now_; }),
      // The LCD's data/command line sits on SPI2's MISO pin, which the SPI leaves
      // to the port as the link only sends.
      spi2_(*this, *this, rcc_, *this, "SPI2", netlist::kLcd.data_command),
      lcd_(*this, *this, spi2_,
           LcdPins{netlist::kLcd.data_command, netlist::kLcd.reset, netlist::kLcd.enable}),
      periph_pages_(host_bus::kPeriphSize >> kPageShift),
      scs_pages_(host_bus::kScsSize >> kPageShift) {
    // The wiring between the parts: the clock tree to what counts on it, the ADC
    // to its DMA channel, the pins to the keypad and the LCD that watch them.
    rcc_.on_clock_change([this](Duration old_hclk) { clock_changed(old_hclk); });
    dma1_.connect(adc1_);
    add_pin_listener([this](const PinEvent& e) { keypad_.pin_changed(e); });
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
    // The PWM outputs' pins show what their timer channels drive.
    for (const Port port : {Port::A, Port::B, Port::C}) {
        gpio(port).set_alternate_level([this, port](int pin) {
            const auto out = netlist::pwm_on(PinId{port, pin});
            return out ? pwm_timer(out->timer).output_level(out->channel) : Level::Z;
        });
    }
    for (const netlist::PwmOutput& out : netlist::kPwmOutputs) {
        pwm_timer(out.timer).add_duty_listener([this, out](int channel, const DutyEvent&) {
            if (channel == out.channel) gpio(out.pin.port).refresh();
        });
    }
    connect_bays();
    map(SPI2_BASE, 0x400, spi2_, ClockGate{Bus::APB1, 14});
    add_pin_listener([this](const PinEvent& e) { lcd_.pin_changed(e); });
    const std::string path = options_.image.empty() ? HostImage::default_path() : options_.image;
    if (image_kind(path) == ImageKind::Arm) {
        auto arm = std::make_unique<ArmCore>(*this, ElfImage::load(path));
        arm_ = arm.get();
        core_ = std::move(arm);
    } else {
        auto host = std::make_unique<HostCore>(*this, path);
        host_ = host.get();
        core_ = std::move(host);
    }
    screen_glyphs_ = read_glyphs(*core_);
    reschedule();
}

Board::~Board() = default;

void Board::map(std::uint32_t base, std::uint32_t size, Device& device,
                std::optional<ClockGate> gate) {
    auto& pages = base >= host_bus::kScsBase ? scs_pages_ : periph_pages_;
    const std::uint32_t origin =
        base >= host_bus::kScsBase ? host_bus::kScsBase : host_bus::kPeriphBase;
    // A device owns whole 1 KB pages; offsets it sees count from its base.
    const std::uint32_t first = (base - origin) >> kPageShift;
    const std::uint32_t count = std::max<std::uint32_t>(1, size >> kPageShift);
    for (std::uint32_t page = first; page < first + count; ++page)
        pages.at(page) = Mapping{&device, base, gate};
}

Board::Mapping* Board::lookup(std::uint32_t address) {
    if (address >= host_bus::kPeriphBase && address - host_bus::kPeriphBase < host_bus::kPeriphSize)
        return &periph_pages_[(address - host_bus::kPeriphBase) >> kPageShift];
    if (address >= host_bus::kScsBase && address - host_bus::kScsBase < host_bus::kScsSize)
        return &scs_pages_[(address - host_bus::kScsBase) >> kPageShift];
    return nullptr;
}

std::uint32_t Board::read(std::uint32_t address) {
    // The ARM core finishes its block after a reset: those accesses reach nothing.
    if (restart_pending_ && running_) return 0;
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
    if (restart_pending_ && running_) return;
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

std::optional<std::uint32_t> Board::debugger_read(std::uint32_t address, std::string* unmodelled) {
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
    debugger_access_ = true;
    write(address, value);
    debugger_access_ = false;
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

bool Board::write_memory(std::uintptr_t address, const void* data, std::size_t size) {
    return core_->write_memory(address, data, size);
}

void Board::raise(int exception) { core_->raise(exception); }

void Board::elapse(Duration d) {
    now_ += d;
    sync_sampling();
    if (now_ >= next_event_) service();
}

Board::Decoded Board::decode(std::uint32_t address) {
    if (address >= host_bus::kPeriphBase && address - host_bus::kPeriphBase < host_bus::kPeriphSize)
        return {&periph_pages_[(address - host_bus::kPeriphBase) >> kPageShift], address};
    if (address >= host_bus::kScsBase && address - host_bus::kScsBase < host_bus::kScsSize)
        return {&scs_pages_[(address - host_bus::kScsBase) >> kPageShift], address};
    raise_fault("register access outside the peripheral map");
    return {nullptr, 0};
}

std::uintptr_t Board::bus_read(std::uint32_t address) {
    const Decoded d = decode(address);
    elapse_cycles(kAccessCycles);
    if (d.mapping == nullptr || d.mapping->device == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "read of unmapped address 0x%08X", d.address);
        raise_fault(text);
        return 0;
    }
    if (d.mapping->gate && !rcc_.clock_enabled(d.mapping->gate->bus, d.mapping->gate->bit))
        return 0;
    const std::uintptr_t value = d.mapping->device->read(d.address - d.mapping->base);
    note_poll(d.address, static_cast<std::uint32_t>(value));
    // What the access made happen (a byte completing) may end a run_until here.
    if (check_condition_) service();
    return value;
}

void Board::note_poll(std::uint32_t address, std::uint32_t value) {
    if (host_ != nullptr && host_->in_handler()) return;
    const Read read{address, value};
    std::size_t turn = 0;
    while (turn < poll_reads_ && poll_[turn] != read) ++turn;
    if (turn == poll_reads_) {
        // Not seen since the last write: kept in a ring of the last few reads.
        if (poll_reads_ == kPollTurnReads) {
            std::copy(poll_.begin() + 1, poll_.end(), poll_.begin());
            --poll_reads_;
        }
        poll_[poll_reads_++] = read;
        return;
    }
    // A turn of a loop that only reads registers came back to a read with the
    // same value: until the first of the turn's registers changes by itself (or
    // an event comes), every turn would read the same.
    std::optional<Duration> change = Duration::max();
    for (std::size_t r = turn; r < poll_reads_; ++r) {
        const std::optional<Duration> next = next_change_of(poll_[r].address);
        if (!next) return;  // may change at any moment: every turn is a real one
        change = std::min(*change, *next);
    }
    // The turn starts again from this read.
    std::copy(poll_.begin() + static_cast<std::ptrdiff_t>(turn) + 1,
              poll_.begin() + static_cast<std::ptrdiff_t>(poll_reads_), poll_.begin());
    poll_reads_ -= turn + 1;
    poll_[poll_reads_++] = read;
    Duration target = *change;
    if (target == kForever) {
        // Nothing will change them by itself: code that reads a register twice
        // (the clock tree, say) is no wait, so only a loop that has gone round
        // many times goes on to the next event; without one it is a hung image.
        if (++endless_turns_ < kEndlessTurns) return;
        target = next_event_time();
        if (target == kForever) {
            if (endless_turns_ >= kHungTurns)
                raise_fault(
                    "the image polls registers that nothing will change, and no interrupt is due");
            return;
        }
    } else {
        endless_turns_ = 0;
        target = std::min(target, next_event_time());
    }
    // The loop's next read, which pays its access first, comes at that moment.
    const Duration landing = target - rcc_.hclk_cycle() * kAccessCycles;
    if (landing <= now_) return;
    now_ = landing;
    sync_sampling();
    if (now_ >= next_event_) service();
}

void Board::bus_write(std::uint32_t address, std::uintptr_t value) {
    const Decoded d = decode(address);
    elapse_cycles(kAccessCycles);
    if (d.mapping == nullptr || d.mapping->device == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "write of unmapped address 0x%08X", d.address);
        raise_fault(text);
        return;
    }
    if (d.mapping->gate && !rcc_.clock_enabled(d.mapping->gate->bus, d.mapping->gate->bit)) return;
    poll_reads_ = 0;
    endless_turns_ = 0;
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
    poll_reads_ = 0;
    // The turn after an interrupt is not idle: the loop first looks at what the
    // handler changed (a request it left), as on the chip, where this call is
    // empty. Only a turn that found nothing to do waits for the next event.
    if (host_ != nullptr && host_->take_handler_ran()) {
        sync_sampling();
        if (now_ >= next_event_) service();
        return;
    }
    if (now_ < next_event_) {
        if (next_event_ == kForever) {
            raise_fault(
                "the image waits in a loop that only an interrupt can end, and none is due");
            return;
        }
        now_ = next_event_;
    }
    sync_sampling();
    service();
}

void Board::advance_to(Duration t) {
    if (t <= now_) return;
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
        update_bays();
        // The wrap raises SysTick on its line: what the image did up to the tick
        // is looked at now, after the handler on the host core, before the
        // emulated core takes it.
        if (scs_.take_wrap()) {
            poll_reads_ = 0;
            if (condition_ != nullptr) check_condition_ = true;
        }
    }
    reschedule();
}

void Board::service() {
    for (Timer* tim : {&tim2_, &tim3_})
        if (const auto change = tim->next_change(); change && *change <= now_) tim->sync();
    deliver_ticks_until(now_);
    if (const auto expiry = iwdg_.expiry(); expiry && *expiry <= now_)
        system_reset(ResetSource::Watchdog);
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

void Board::stop_here() { core_->request_stop(); }

void Board::elapse_in_exception(std::int64_t core_cycles) {
    sync_sampling();
    now_ += rcc_.hclk_cycle() * core_cycles;
}

void Board::record_fault(const std::string& message) {
    if (!fault_) fault_ = message + " (at " + format_time(now_) + ")";
}

void Board::reschedule() {
    Duration next = kForever;
    if (const auto wrap = scs_.next_wrap()) next = *wrap;
    for (const Timer* tim : {&tim2_, &tim3_})
        if (const auto change = tim->next_change(); change && *change < next) next = *change;
    if (const auto expiry = iwdg_.expiry(); expiry && *expiry < next) next = *expiry;
    next_device_event_ = next;
    if (deadline_ && *deadline_ < next) next = *deadline_;
    next_event_ = next;
}

void Board::clock_changed(Duration old_hclk) {
    // Wait states the flash needs: none up to 24 MHz, one up to 48, two above.
    const int needed = rcc_.sysclk_hz() > 48'000'000 ? 2 : rcc_.sysclk_hz() > 24'000'000 ? 1 : 0;
    if (rcc_.running_on_pll() && flash_.latency() < needed) {
        raise_fault("flash latency of " + std::to_string(flash_.latency()) +
                    " wait states is too low for a " +
                    std::to_string(rcc_.sysclk_hz() / 1'000'000) + " MHz system clock");
    }
    scs_.clock_changed(old_hclk);
    tim2_.clock_changed();
    tim3_.clock_changed();
    adc1_.clock_changed();
}

void Board::raise_fault(const std::string& message) {
    record_fault(message);
    if (!core_->request_stop()) throw FirmwareFault(*fault_);
}

void Board::reset_devices(ResetSource source) {
    resets_.push_back({now_, source});
    reset_chip(source);
}

void Board::reset_chip(ResetSource source) {
    update_bays();
    // The clocks first (back on the internal oscillator), then the outputs, so
    // that the stages are off before the pins float.
    rcc_.reset();
    flash_.reset();
    scs_.reset();
    iwdg_.reset();
    for (Timer* tim : {&tim2_, &tim3_}) tim->reset();
    for (Gpio* port : {&gpioa_, &gpiob_, &gpioc_}) port->reset();
    usart1_.reset();
    spi2_.reset();
    dma1_.reset();
    adc1_.reset();
    rcc_.note_reset(source);
    reschedule();
}

void Board::system_reset(ResetSource source) {
    if (source == ResetSource::Watchdog) watchdog_resets_.push_back(now_);
    reset_devices(source);
    // Inside a run, on the ARM core, or from a debugger's write between runs, the
    // image starts again (inside a run the core stops at once, the ARM core at
    // the end of its block).
    if (running_ || debugger_access_ || !core_->image_called_from_host()) {
        restart_pending_ = true;
        if (running_) stop_here();
        return;
    }
    // The message is in place before the call ends: a temporary passed down from
    // inside the image, which is never resumed, would never be destroyed.
    if (!fault_) {
        fault_ =
            std::string(
                source == ResetSource::Watchdog
                    ? "the independent watchdog reset the chip: the main loop stopped reloading it"
                    : "the image reset the chip through AIRCR") +
            " while the host called into the image (at " + format_time(now_) + ")";
    }
    raise_fault(*fault_);
}

void Board::reset(ResetSource source) {
    reset_devices(source);
    restart_pending_ = true;
}

void Board::power_cycle(Duration off) {
    reset_chip(ResetSource::PowerOn);
    lcd_.power_off();
    restart_pending_ = true;
    clear_ram_ = true;
    power_on_at_ = now_ + off;
}

void Board::restart_image() {
    restart_pending_ = false;
    // A poll the image was in before the reset is not one it is in now.
    poll_reads_ = 0;
    endless_turns_ = 0;
    if (clear_ram_) core_->clear_memory();
    core_->reset();
    clear_ram_ = false;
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
    running_ = true;
    while (!fault_) {
        if (power_on_at_) {
            // The chip is unpowered: only the bays see the time pass.
            if (*deadline_ < *power_on_at_) {
                now_ = *deadline_;
                update_bays();
                break;
            }
            now_ = *power_on_at_;
            power_on_at_.reset();
            update_bays();
            resets_.push_back({now_, ResetSource::PowerOn});
        }
        if (restart_pending_) restart_image();
        reschedule();
        core_->run();
        // A reset during the run: the image starts again and the run goes on.
        if (!restart_pending_ || now_ >= *deadline_ || (condition_ != nullptr && condition_met_))
            break;
    }
    running_ = false;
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
