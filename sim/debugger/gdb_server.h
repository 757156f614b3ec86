// A GDB remote serial protocol server on 127.0.0.1 for the emulated core: it
// answers gdb (or gdb-multiarch) over TCP while the core is halted, and polls for
// Ctrl-C and new connections while it runs. Everything happens on the core's
// thread, inside the DebugHooks calls; there is no thread of its own.
//
// What the server expects of the core (the DebugTarget contract as it uses it):
// - halted(ResetVector) before the first instruction; with wait the server blocks
//   there until a debugger attaches, without it the run starts at once and a
//   debugger may attach at any time (the next interrupt_requested() after the
//   connection is true, so the debugger finds the core halted).
// - request_reset() takes effect once halted() has returned; the core then stops at
//   the reset vector again, and only there does `monitor reset` answer gdb.
// - Breakpoints and watchpoints survive a reset: gdb believes they are still set.
// - After Detach the core runs on and may keep polling; another debugger can attach.
// - Finished ends gdb's session: the process exited with its exit_code (W) when its
//   signal is SIGTRAP (5, the default), else killed by that signal (a run ended by
//   a fault).
// - Without a debugger attached every halt is answered Continue at once (with
//   wait, the first reset vector excepted).
// - One debugger at a time: another one that connects meanwhile is told why in
//   an error reply to its first packet, and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "debug.h"

namespace sim {

class GdbServer final : public DebugHooks {
public:
    // Listens on 127.0.0.1:port (0: a free port, see port()); throws
    // std::runtime_error when the port cannot be bound.
    GdbServer(int port, bool wait);
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;
    ~GdbServer() override;

    int port() const { return port_; }
    bool attached() const { return client_ >= 0; }

    // While this holds, a wait for the debugger (--gdb-wait, a halt) gives up:
    // the debugger is let go and the core runs on, to the run's end.
    void give_up_when(std::function<bool()> condition) { give_up_ = std::move(condition); }

    ResumeAction halted(DebugTarget& target, const StopEvent& why) override;
    bool interrupt_requested() override;

    // The target description served as target.xml (org.gnu.gdb.arm.m-profile and
    // org.gnu.gdb.arm.m-system, every register 32 bits wide, in CoreRegister order).
    static std::string_view target_xml();

private:
    // What a packet asks for: a reply, a resumption, or both.
    struct Decision {
        Decision(std::string text) : reply(std::move(text)) {}
        Decision(std::string text, std::optional<ResumeAction> action, bool send = true)
            : reply(std::move(text)), resume(action), send_reply(send) {}
        std::string reply;
        std::optional<ResumeAction> resume;  // set: leave halted() with it
        bool send_reply = true;
    };

    bool accept_client(bool blocking);
    void refuse_second_client();
    bool given_up() const { return give_up_ && give_up_(); }
    void drop_client(DebugTarget* target);
    std::optional<std::string> read_packet();
    bool send_packet(std::string_view payload);
    bool send_raw(std::string_view bytes);
    std::optional<std::uint8_t> read_byte();
    Decision handle(DebugTarget& target, std::string_view packet);
    std::string stop_reply(DebugTarget& target, const StopEvent& why) const;
    std::string read_memory(DebugTarget& target, std::string_view args);
    std::string write_memory(DebugTarget& target, std::string_view args, bool binary);
    std::string breakpoint(DebugTarget& target, std::string_view packet);
    Decision monitor(DebugTarget& target, std::string_view hex_command);
    std::optional<ResumeAction> resume_action(std::string_view packet) const;
    void clear_points(DebugTarget& target);

    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    bool wait_ = false;
    bool ack_ = true;
    bool gdb_swbreak_ = false;
    bool gdb_hwbreak_ = false;
    bool running_ = false;        // the debugger waits for a stop reply
    bool reset_pending_ = false;  // `monitor reset` answers at the reset vector
    bool interrupt_on_next_poll_ = false;
    StopEvent last_stop_{};
    std::string inbuf_;
    std::size_t inpos_ = 0;
    // What this debugger has set, so a vanished debugger leaves nothing behind:
    // (type 0-4 of Z, address, length or kind) -> how many times.
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, int> points_;
    std::set<std::uint32_t> noted_effects_;  // registers whose reads were pointed out
    std::function<bool()> give_up_;
};

// Binds 127.0.0.1:port, prints "gdb: listening on 127.0.0.1:PORT" to stderr and
// returns the server; with wait the core's first halt blocks until gdb attaches.
std::unique_ptr<DebugHooks> start_gdb_server(int port, bool wait);

}  // namespace sim
