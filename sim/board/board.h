// The virtual board: the assembly of the charger's parts. It builds the devices,
// the system bus that maps them (system_bus.h), the scheduler that alone moves
// time (event_scheduler.h) and the core, and wires them as the netlist says:
// each device sees only the narrow interfaces it needs (scheduler.h,
// fault_sink.h, interrupt_line.h, reset_line.h, the pin and memory views in
// gpio.h and dma.h) and the other devices it is connected to. Tools and tests
// drive the run through the board. Boards in one process are independent: each
// runs its own copy of its image.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adc.h"
#include "analog.h"
#include "arm_core.h"  // for arm_core(): what only the emulated core has
#include "bay.h"
#include "core.h"
#include "device.h"
#include "dma.h"
#include "event_scheduler.h"
#include "fault_sink.h"
#include "gpio.h"
#include "interrupt_line.h"
#include "iwdg.h"
#include "keypad.h"
#include "netlist.h"
#include "pcd8544.h"
#include "rcc.h"
#include "reset_line.h"
#include "scheduler.h"
#include "scs.h"
#include "spi.h"
#include "system_bus.h"
#include "timer.h"
#include "usart.h"
#include "virtual_time.h"

namespace sim {

struct BoardOptions {
    bool crystal_starts = true;  // false: the 8 MHz crystal never oscillates
    // From HSEON to HSERDY. The data sheet's typical start-up time of an 8 MHz
    // crystal is 2 ms (tSU(HSE), VDD stabilised).
    Duration crystal_startup = std::chrono::milliseconds(2);
    // The image to run, told apart by its contents: an ARM ELF executable runs on
    // the emulated Cortex-M3, a host image (a shared object) on the host core.
    // Empty: the program's host image (HostImage::default_path).
    std::string image{};
    // From this time on the serial transmitter never completes a byte (its clock
    // has stopped): a wait for TC never ends.
    std::optional<Duration> serial_stalls_at = std::nullopt;
};

struct ResetRecord {
    Duration time;
    ResetSource source;
};

// How a run handed control back to the host.
enum class RunEnd { TimeUp, ConditionMet, Faulted };

class ArmCore;
class HostCore;

struct ScreenGlyphs;

class Board final : public FaultSink,
                    public PinLevels,
                    public PinRecorder,
                    public DmaMemory,
                    public InterruptController,
                    public ResetLine,
                    private EventScheduler::Owner {
public:
    explicit Board(BoardOptions options = {});
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();

    // Runs the image from where it stopped (from reset the first time) for a
    // virtual duration.
    RunEnd run_for(Duration duration);
    // Runs until done() holds (checked at every SysTick tick and every serial
    // byte) or the timeout passes; true when done() held.
    bool run_until(const std::function<bool()>& done, Duration timeout);

    Duration now() const { return scheduler_.now(); }
    const std::optional<std::string>& fault() const { return fault_; }
    const BoardOptions& options() const { return options_; }

    Rcc& rcc() { return rcc_; }
    const Rcc& rcc() const { return rcc_; }
    Flash& flash() { return flash_; }
    Scs& scs() { return scs_; }
    Gpio& gpio(Port port) { return port == Port::A ? gpioa_ : port == Port::B ? gpiob_ : gpioc_; }
    const Gpio& gpio(Port port) const {
        return port == Port::A ? gpioa_ : port == Port::B ? gpiob_ : gpioc_;
    }
    Usart& usart1() { return usart1_; }
    const Usart& usart1() const { return usart1_; }
    Keypad& keypad() { return keypad_; }
    const Keypad& keypad() const { return keypad_; }
    AnalogFrontEnd& analog() { return analog_; }
    const AnalogFrontEnd& analog() const { return analog_; }
    Adc& adc() { return adc1_; }
    const Adc& adc() const { return adc1_; }
    Dma& dma1() { return dma1_; }
    const Dma& dma1() const { return dma1_; }
    Timer& tim2() { return tim2_; }
    const Timer& tim2() const { return tim2_; }
    Timer& tim3() { return tim3_; }
    const Timer& tim3() const { return tim3_; }
    // The timer behind a PWM output of the netlist.
    Timer& pwm_timer(netlist::PwmTimer timer) {
        return timer == netlist::PwmTimer::Tim2 ? tim2_ : tim3_;
    }
    const Timer& pwm_timer(netlist::PwmTimer timer) const {
        return timer == netlist::PwmTimer::Tim2 ? tim2_ : tim3_;
    }
    Iwdg& iwdg() { return iwdg_; }

    // ---- resets ------------------------------------------------------------
    // A reset puts every device of the chip back to its reset values at once (every
    // pin a floating input, every PWM output at duty 0), sets RCC_CSR's flags for
    // its source, and restarts the image from its reset vector on either core, with
    // RAM kept; the run goes on. What lies outside the chip (the cells, the LCD
    // module, the keys) and what the board recorded stay as they are.
    //
    // Every reset during the run, in order (the power-on at time 0 is not one).
    const std::vector<ResetRecord>& resets() const { return resets_; }
    // When the watchdog reset the chip, in order.
    const std::vector<Duration>& watchdog_resets() const { return watchdog_resets_; }
    // A reset raised on the chip, by the watchdog or by the image (SYSRESETREQ),
    // at this instant. Inside a run the image restarts, and on the ARM core with
    // the next run; on the host core outside a run the host itself called into
    // the image (a test driving a driver), that call cannot go on, and the reset
    // ends it as a fault.
    void system_reset(ResetSource source) override;
    void watchdog_reset() { system_reset(ResetSource::Watchdog); }
    // A reset from outside, between runs: the NRST pin (a scenario's `reset`, a
    // debugger's `monitor reset`). The image restarts with the next run.
    void reset(ResetSource source = ResetSource::Pin);
    // The supply off for `off`, then on again, between runs: everything on the
    // board loses its state (RAM, the LCD's memory; RCC_CSR shows a power-on
    // reset), the bays go on. The next run spends `off` with the chip unpowered
    // before the image starts.
    void power_cycle(Duration off);
    bool powered() const { return !power_on_at_; }
    // The chip's devices to their reset values, the reset recorded: reset() without
    // the restart of the image, which a debugger does itself.
    void reset_devices(ResetSource source);
    // The two bays (0 and 1): cells go in and out there (board_bays.cpp).
    Bay& bay(int index) { return index == 0 ? bay0_ : bay1_; }
    const Bay& bay(int index) const { return index == 0 ? bay0_ : bay1_; }
    // A test that drives a bay's three analogue inputs itself releases them from
    // the bay first, and may give them back.
    void release_bay_inputs(int index);
    void connect_bay_inputs(int index);
    Spi& spi2() { return spi2_; }
    // The LCD, brought up to now: a frame that ended while the image was parked is
    // taken before the caller looks.
    Pcd8544& lcd() {
        spi2_.sync();
        return lcd_;
    }
    // One input held at a voltage from outside (a scenario forcing a sensor
    // reading); its bay keeps driving the other two.
    void hold_input(AnalogInput input, double volts);
    // Ends such a hold: a bay input goes back to its bay (if the bay drives its
    // inputs); the chip's own inputs keep the last voltage until set again.
    void release_input(AnalogInput input);

    Level level(PinId pin) const override { return gpio(pin.port).level(pin.pin); }
    const std::vector<PinEvent>& pin_history() const { return pin_history_; }
    // A run of weeks keeps only what it still needs: drops the pin record, the
    // timers' duty records (each keeps the entry in effect), the keypad's scan
    // times and the LCD's byte log. Counts and serial bytes stay.
    void forget_history();
    // Called on every level change (a live view, a trace writer).
    void add_pin_listener(std::function<void(const PinEvent&)> listener);

    // The core that runs the image.
    Core& core() { return *core_; }
    const Core& core() const { return *core_; }
    // The emulated core, when the board runs an ARM image, for what only it has
    // (a debugger, its statistics); null on the host core.
    ArmCore* arm_core() { return arm_; }
    const ArmCore* arm_core() const { return arm_; }
    // The screen reader's glyphs of this board's image, read when the image was
    // loaded (screen.h): a debugger's `load` of another image into flash leaves
    // the image's symbols, and so its font tables by name, pointing at other bytes.
    const ScreenGlyphs& screen_glyphs() const { return *screen_glyphs_; }

    // ---- for the devices and the cores ------------------------------------
    SystemBus& system_bus() { return bus_; }
    EventScheduler& scheduler() { return scheduler_; }
    const EventScheduler& scheduler() const { return scheduler_; }
    // A bus access at a guest address, served now (the ARM core). The ARM core
    // finishes its block after a reset: those accesses reach nothing.
    std::uint32_t read(std::uint32_t address) {
        return restart_pending_ && running_ ? 0 : bus_.read(address);
    }
    void write(std::uint32_t address, std::uint32_t value) {
        if (!(restart_pending_ && running_)) bus_.write(address, value);
    }
    // A debugger's access at a guest address: as the core's, but one the board
    // would take for a fault of the image (nothing mapped there, a register it
    // does not model) is refused instead.
    // A debugger's read: nullopt where no device is mapped. A register the device
    // does not model reads as 0, the reset value of nearly every register of the
    // part, instead of ending the run; `unmodelled` then names it (DEVICE+0xNN).
    std::optional<std::uint32_t> debugger_read(std::uint32_t address,
                                               std::string* unmodelled = nullptr);
    bool debugger_write(std::uint32_t address, std::uint32_t value);
    // The scheduler's, for the ARM core (event_scheduler.h).
    std::optional<Duration> next_change_of(std::uint32_t address) const {
        return scheduler_.next_change_of(address);
    }
    Duration next_event_time(bool with_conversions = true) const {
        return scheduler_.next_event_time(with_conversions);
    }
    bool only_deadline_due(bool with_conversions = true) const {
        return scheduler_.only_deadline_due(with_conversions);
    }
    // Time passing on the ARM core in whole loop iterations it skipped.
    void elapse(Duration d) { scheduler_.elapse(d); }
    void elapse_cycles(std::int64_t core_cycles) { scheduler_.elapse_cycles(core_cycles); }
    // A wait on a hardware flag: on the host core time moves to t, serving
    // interrupts on the way; the ARM core runs the image's own loop instead.
    void advance_to(Duration t) { scheduler_.advance_to(t); }
    void raise_fault(const std::string& message) override;
    // A fault the core found outside the run (a signal): recorded, the run over.
    void record_fault(const std::string& message);
    void record_pin(const PinEvent& event) override;

    // Cost, in core cycles, of one register access (the host core's).
    static constexpr std::int64_t kAccessCycles = EventScheduler::kAccessCycles;

private:
    std::shared_ptr<const ScreenGlyphs> screen_glyphs_;
    // What the devices reach through their interfaces, and nothing else does.
    bool write_memory(std::uintptr_t address, const void* data, std::size_t size) override;
    void raise(int exception) override;
    void clock_changed(Duration old_hclk);
    // What the scheduler's moments make the board do.
    void before_tick() override { update_bays(); }
    void watchdog_expired() override { system_reset(ResetSource::Watchdog); }
    void stop() override { core_->request_stop(); }

    BoardOptions options_;
    std::optional<std::string> fault_;
    // Before the devices, which take it.
    EventScheduler scheduler_{*this, *this, fault_};

    Rcc rcc_;
    Flash flash_;
    Scs scs_;
    Gpio gpioa_, gpiob_, gpioc_;
    Usart usart1_;
    AnalogFrontEnd analog_;
    Dma dma1_;
    Adc adc1_;
    Timer tim2_, tim3_;
    Iwdg iwdg_{scheduler_, *this};
    std::vector<Duration> watchdog_resets_;
    std::vector<ResetRecord> resets_;
    bool running_ = false;          // inside run_for
    bool debugger_access_ = false;  // a debugger's write is being served
    bool restart_pending_ = false;  // the image starts again from its reset vector
    bool clear_ram_ = false;        // and RAM was lost (a power cycle)
    std::optional<Duration> power_on_at_;
    void reset_chip(ResetSource source);
    void restart_image();
    Bay bay0_, bay1_;
    std::array<bool, 2> bay_drives_inputs_{};
    std::array<bool, kAnalogInputs> input_held_{};
    void connect_bays();
    void drive_bay_inputs(int index);
    void update_bays();
    Spi spi2_;
    Pcd8544 lcd_;
    SystemBus bus_{rcc_, *this};

    std::vector<PinEvent> pin_history_;
    std::vector<std::function<void(const PinEvent&)>> pin_listeners_;
    // After the ports it reads and drives.
    Keypad keypad_{scheduler_, *this, gpio(netlist::kKeypad.columns[0].port), netlist::kKeypad};
    std::unique_ptr<Core> core_;
    ArmCore* arm_ = nullptr;  // core_, when it is the ARM core
};

// Thrown when the image faults while the host itself calls firmware code
// (unit tests that drive a driver directly, without running main).
struct FirmwareFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace sim
