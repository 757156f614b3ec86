/*
 * Serves GDB's remote serial protocol over a loopback TCP socket, so that gdb can inspect and
 * steer the emulated core. The core calls in at its boundaries: halted() runs the packet loop
 * until a packet says how to go on, and interrupt_requested() polls the socket in between for a
 * Ctrl-C or a new connection. Bytes go through read_byte() to read_packet(), handle() turns each
 * packet into a Decision, and send_packet() frames the answer. running_ and reset_pending_ carry
 * over from one halt to the next what gdb is still waiting for, and points_ mirrors what was set
 * in the core, so that it can be undone.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// A reg without a regnum takes the number after the one before it, so the order here is the
// numbering: pc comes out as 15, control as 22. The 'g' and 'G' packets carry registers by
// position alone, so a register added or moved here has to move in CoreRegister too.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="int"/>
    <reg name="r1" bitsize="32" type="int"/>
    <reg name="r2" bitsize="32" type="int"/>
    <reg name="r3" bitsize="32" type="int"/>
    <reg name="r4" bitsize="32" type="int"/>
    <reg name="r5" bitsize="32" type="int"/>
    <reg name="r6" bitsize="32" type="int"/>
    <reg name="r7" bitsize="32" type="int"/>
    <reg name="r8" bitsize="32" type="int"/>
    <reg name="r9" bitsize="32" type="int"/>
    <reg name="r10" bitsize="32" type="int"/>
    <reg name="r11" bitsize="32" type="int"/>
    <reg name="r12" bitsize="32" type="int"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32" type="int"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="16" type="int"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" type="int" group="system"/>
    <reg name="basepri" bitsize="32" type="int" group="system"/>
    <reg name="faultmask" bitsize="32" type="int" group="system"/>
    <reg name="control" bitsize="32" type="int" group="system"/>
  </feature>
</target>
)";

// Register numbers of the description above, which CoreRegister follows.
static_assert(static_cast<int>(CoreRegister::XPSR) == 16 &&
              static_cast<int>(CoreRegister::MSP) == 17 &&
              static_cast<int>(CoreRegister::CONTROL) == kCoreRegisterCount - 1);

constexpr std::string_view kHelp =
    "monitor reset   reset of the core and the chip's devices; the core stops at the reset vector\n"
    "monitor time    virtual time of the board (it stands still while the core is halted)\n"
    "monitor help    this text\n"
    "Memory reads go through the board: a read of a peripheral register is a bus read\n"
    "of its device model and has the same side effects as the image's own read (a\n"
    "status flag cleared by reading it, USART1 SR then DR for instance). A register\n"
    "the board does not model reads as 0, its reset value, and the board says so once.\n"
    "RAM, flash and the system control space read without effects (SysTick's\n"
    "COUNTFLAG stays set). `load` programs flash; follow it with `monitor reset`.\n";

// How long a wait for the debugger blocks before it looks whether to give up.
constexpr int kPollMs = 100;

// The largest memory block one packet carries (PacketSize below is in hex).
constexpr std::size_t kMaxMemoryBlock = 0x1000;
// 0x4000 is 16384 characters. A full memory block of 4096 bytes takes 8192 hex digits, so it fits
// with its address and framing. The PacketSize announced below has to stay the same number.
constexpr std::size_t kMaxPacket = 0x4000;
// gdb uses what is announced here, so each entry needs its branch in handle(), and the two break
// entries their fields in stop_reply().
constexpr std::string_view kSupported =
    "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+";

constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits for each byte, the leading zero included (0x0b gives "0b"): the protocol finds its
// fields by width.
void append_hex_byte(std::string& out, std::uint8_t byte) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

// Registers travel in the target's byte order, little-endian.
void append_le32(std::string& out, std::uint32_t value) {
    // Lowest byte first: 0x08000100 goes out as "00010008".
    for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string hex_encode(std::string_view text) {
    std::string out;
    for (char c : text) append_hex_byte(out, static_cast<std::uint8_t>(c));
    return out;
}

// Returns -1 for anything but a hex digit; callers test for it before they combine digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An odd number of digits or a character that is no digit fails the whole string. Empty input
// succeeds with no bytes, which is how an empty monitor command gets through.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint32_t> le32(std::string_view hex) {
    const auto bytes = hex_decode(hex);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    // The top byte is made unsigned before the shift, so a value with bit 31 set is not shifted as
    // a signed int.
    return static_cast<std::uint32_t>((*bytes)[0] | (*bytes)[1] << 8 | (*bytes)[2] << 16 |
                                      static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

// A whole hexadecimal number, no more and no less.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty()) return std::nullopt;
    // from_chars takes neither a "0x" nor a sign, and reports more than 32 bits as an error. The
    // end check refuses trailing characters: "10;" fails instead of reading as 0x10.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "ADDR,LEN" before an optional separator.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_range(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto address = parse_hex(text.substr(0, comma));
    const auto length = parse_hex(text.substr(comma + 1));
    if (!address || !length) return std::nullopt;
    return std::pair{*address, *length};
}

// Binary data in a reply: the four framing characters are escaped.
std::string escape_binary(std::string_view data) {
    std::string out;
    for (char c : data) {
        // '*' is among them because it marks a run length in replies. The escaped form is '}' and
        // the character with bit 5 flipped, so '#' (0x23) travels as '}' 0x03.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string format_virtual_time(Duration t) {
    const auto cycles = t.count();
    // At the 72 MHz the text names, a microsecond is 72 cycles: 108,000,000 cycles give 1,500,000
    // us, printed as 1.500000 s. The division drops a part of a microsecond, which is why the
    // exact cycle count is printed as well.
    const auto us = cycles / (kReferenceHz / 1'000'000);
    char text[96];
    std::snprintf(text, sizeof text, "virtual time %lld.%06lld s (%lld cycles of 72 MHz)\n",
                  static_cast<long long>(us / 1'000'000), static_cast<long long>(us % 1'000'000),
                  static_cast<long long>(cycles));
    return text;
}

// The result is a view into the caller's text and is good only as long as that text lives.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Z and z types up to this one are breakpoints (0 software, 1 hardware).
constexpr int kBreakHardware = 1;

// A point of a Z or z packet's type (0-4) set or removed in the core; false
// where the core cannot watch.
bool set_point(DebugTarget& target, int type, std::uint32_t address, std::uint32_t length,
               bool on) {
    // Both breakpoint types end in the same call, and the length is dropped: the core keeps
    // breakpoints by address.
    if (type <= kBreakHardware) {
        target.set_breakpoint(address, on);
        return true;
    }
    const WatchKind kind = type == 2   ? WatchKind::Write
                           : type == 3 ? WatchKind::Read
                                       : WatchKind::Access;
    return target.set_watchpoint(address, length, kind, on);
}

}  // namespace

// Opens the listening socket or throws. The destructor does not run for an object whose
// constructor threw, so the failure path below closes the socket itself.
GdbServer::GdbServer(int port, bool wait) : wait_(wait) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error(std::string("gdb: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only programs on this machine can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The range is tested before bind because the cast to 16 bits above wraps: 65536 would become
    // 0, which asks the system for any free port.
    if (port < 0 || port > 65535 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
        // The text is taken before close(), which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 reason);
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    // Port 0 lets the system choose, so the number is read back from the socket for port().
    port_ = ntohs(address.sin_port);
}

GdbServer::~GdbServer() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
}

std::string_view GdbServer::target_xml() { return kTargetXml; }

// Takes a waiting connection and starts a fresh session. Non-blocking, it returns false at once
// when nobody is there; blocking, it waits until a debugger connects, poll fails or given_up()
// says to stop.
bool GdbServer::accept_client(bool blocking) {
    pollfd p{listener_, POLLIN, 0};
    for (;;) {
        // A wait for the debugger ends with the run: a signal to the tool
        // (SIGTERM, Ctrl-C) is seen within the poll's tenth of a second.
        const int ready = ::poll(&p, 1, blocking ? kPollMs : 0);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return false;
        if (!blocking || given_up()) return false;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Every packet is a round trip: small writes go out at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    // A session starts with acknowledgements on, whatever the last one had agreed, and bytes left
    // from the old connection must not be read as packets of the new one.
    ack_ = true;
    gdb_swbreak_ = gdb_hwbreak_ = false;
    running_ = reset_pending_ = false;
    inbuf_.clear();
    inpos_ = 0;
    return true;
}

// Ends the session. Clearing running_ and reset_pending_ matters for the next one: otherwise its
// first halt would send an answer that gdb had not asked for.
void GdbServer::drop_client(DebugTarget* target) {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    running_ = reset_pending_ = false;
    // Without the target at hand (the connection broke while the core ran) the
    // points go at the next halt.
    if (target != nullptr) clear_points(*target);
}

// Removes each point as many times as it was set. The core counts its breakpoints, so one removal
// of a point set twice would leave it in force.
void GdbServer::clear_points(DebugTarget& target) {
    for (const auto& [point, count] : points_) {
        const auto [type, address, length] = point;
        for (int i = 0; i < count; ++i) set_point(target, type, address, length, false);
    }
    points_.clear();
}

// The next byte from the debugger, first from what is already buffered, including bytes
// interrupt_requested() put aside. Blocks while the core is halted; nullopt means that the
// connection is gone or the wait was given up, and callers end the session on it.
std::optional<std::uint8_t> GdbServer::read_byte() {
    if (inpos_ < inbuf_.size()) return static_cast<std::uint8_t>(inbuf_[inpos_++]);
    inbuf_.clear();
    inpos_ = 0;
    std::array<char, 4096> buffer;
    for (;;) {
        // The listener is polled too, so that a second debugger is turned away while the first one
        // sits at a halt.
        std::array<pollfd, 2> p{pollfd{client_, POLLIN, 0}, pollfd{listener_, POLLIN, 0}};
        const int ready = ::poll(p.data(), p.size(), kPollMs);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) {
            if (given_up()) return std::nullopt;
            continue;
        }
        if ((p[1].revents & POLLIN) != 0) refuse_second_client();
        // Any event goes on to recv, not just POLLIN: a hangup or an error shows up there as a
        // result of 0 or less and ends the session.
        if (p[0].revents == 0) continue;
        const ssize_t n = ::recv(client_, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            inbuf_.assign(buffer.data(), static_cast<std::size_t>(n));
            return static_cast<std::uint8_t>(inbuf_[inpos_++]);
        }
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

void GdbServer::refuse_second_client() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // gdb opens with a packet and shows an error reply to it as a warning: the
    // reason reaches its user, then the connection closes. Its first packet is
    // waited for a short while only, so the core is never held by it.
    const timeval wait{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string seen;
    std::array<char, 512> buffer;
    // Reads up to the '#' and the two checksum digits after it. For "$?#3f" the '#' is at index 2,
    // so five characters complete the packet. A timeout or a closed connection ends the loop as
    // well, and the refusal is sent all the same.
    while (seen.find('#') == std::string::npos || seen.size() < seen.find('#') + 3) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        seen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    constexpr std::string_view kReason =
        "E.another debugger is attached to this board; one at a time";
    std::uint8_t sum = 0;
    for (char c : kReason) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    // The '+' acknowledges the packet just read; the error follows as a framed reply of its own.
    std::string frame = "+$";
    frame += kReason;
    frame += '#';
    append_hex_byte(frame, sum);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::fprintf(stderr, "gdb: refused a second debugger: one is attached\n");
}

bool GdbServer::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // A debugger gone away must not end the run with SIGPIPE.
        const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Frames the payload as $payload#checksum and, while acknowledgements are on, waits for the '+'.
// The checksum is the sum of the payload bytes modulo 256: "OK" is 0x4f + 0x4b = 0x9a, sent as
// "$OK#9a". Returns false once the connection fails.
bool GdbServer::send_packet(std::string_view payload) {
    std::uint8_t sum = 0;
    for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    std::string frame = "$";
    frame += payload;
    frame += '#';
    append_hex_byte(frame, sum);
    for (;;) {
        if (!send_raw(frame)) return false;
        if (!ack_) return true;
        // '-' asks for the packet again; anything else before the '+' (a late
        // Ctrl-C) means nothing now.
        for (;;) {
            const auto b = read_byte();
            if (!b) return false;
            if (*b == '+') return true;
            if (*b == '-') break;
        }
    }
}

// Returns the next packet's payload without its frame. Escapes in binary data stay in place for
// write_memory() to undo; an escaped '#' never appears as itself, so the search for the end of the
// packet holds for binary data too.
std::optional<std::string> GdbServer::read_packet() {
    for (;;) {
        auto b = read_byte();
        if (!b) return std::nullopt;
        if (*b != '$') continue;  // acks, and a Ctrl-C that came as the core stopped
        std::string payload;
        std::uint8_t sum = 0;
        while ((b = read_byte()) && *b != '#') {
            // gdb keeps to PacketSize; a peer that does not is no debugger.
            if (payload.size() > kMaxPacket) return std::nullopt;
            payload += static_cast<char>(*b);
            sum = static_cast<std::uint8_t>(sum + *b);
        }
        if (!b) return std::nullopt;
        const auto hi = read_byte();
        const auto lo = read_byte();
        if (!hi || !lo) return std::nullopt;
        const int h = hex_value(static_cast<char>(*hi)), l = hex_value(static_cast<char>(*lo));
        // A character that is no hex digit counts as a wrong checksum. With acknowledgements on, a
        // bad packet is answered with '-' and the loop waits for it to be sent again.
        const bool good = h >= 0 && l >= 0 && (h << 4 | l) == sum;
        // Without acknowledgements there is no way to ask for a repeat, so the checksum does not
        // count.
        if (!ack_) return payload;
        if (!send_raw(good ? "+" : "-")) return std::nullopt;
        if (good) return payload;
    }
}

// One stop of the core, from the report to the decision how to go on. First the answer gdb is
// still owed goes out: "OK" for a reset, a stop reply after a continue or step, nothing for a
// session that has just begun. Then packets are served until one resumes the core. A connection
// that breaks on the way counts as a detach, so the run goes on without the debugger.
ResumeAction GdbServer::halted(DebugTarget& target, const StopEvent& why) {
    if (why.reason == StopEvent::Reason::Finished) {
        if (attached()) {
            // gdb may still be waiting for its `monitor reset` when the run ends; that answer has
            // to come before the exit report.
            if (reset_pending_) send_packet("OK");
            // A run ended by a fault ends like a process killed by its signal.
            std::string reply = why.signal == 5 ? "W" : "X";
            // Exit status 1 gives "W01"; a run ended by signal 11 gives "X0b".
            append_hex_byte(
                reply, static_cast<std::uint8_t>(why.signal == 5 ? why.exit_code : why.signal));
            send_packet(reply);
            drop_client(nullptr);
        }
        return ResumeAction::Continue;
    }
    if (!attached()) {
        // Points left from a connection that broke while the core ran are removed here, where the
        // target is at hand.
        if (!points_.empty()) clear_points(target);
        if (!(why.reason == StopEvent::Reason::ResetVector && wait_ && accept_client(true)))
            return ResumeAction::Continue;
    }
    // Kept for '?', which a debugger may ask at any time during the halt.
    last_stop_ = why;
    if (reset_pending_) {
        // gdb waits for the answer to `monitor reset`, not for a stop.
        reset_pending_ = false;
        running_ = false;
        if (!send_packet("OK")) {
            drop_client(&target);
            return ResumeAction::Detach;
        }
    } else if (running_) {
        running_ = false;
        if (why.reason == StopEvent::Reason::Fault && !why.description.empty()) {
            // Built in steps: GCC 12 at -O3 takes the one-expression form for an
            // overlapping copy (a -Wrestrict false positive).
            std::string console = "fault: ";
            console += why.description;
            console += '\n';
            std::string packet = "O";
            // An O packet carries console text in hex; gdb prints it and goes on waiting for the
            // stop reply that follows.
            packet += hex_encode(console);
            send_packet(packet);
        }
        if (!send_packet(stop_reply(target, why))) {
            drop_client(&target);
            return ResumeAction::Detach;
        }
    }
    // A debugger that has just attached asks with '?' itself.
    for (;;) {
        const auto packet = read_packet();
        if (!packet) {
            drop_client(&target);
            return ResumeAction::Detach;
        }
        const Decision decision = handle(target, *packet);
        // The reply goes out before the resume is acted on, so the "OK" to a detach or a kill
        // still reaches gdb before its connection is closed.
        if (decision.send_reply && !send_packet(decision.reply)) {
            drop_client(&target);
            return ResumeAction::Detach;
        }
        if (!decision.resume) continue;
        switch (*decision.resume) {
            case ResumeAction::Continue:
            // After `monitor reset` the core also continues, but gdb waits for a command's answer.
            // running_ stays false then, and the next halt sends "OK" instead of a stop reply.
            case ResumeAction::Step: running_ = !reset_pending_; break;
            case ResumeAction::Detach: drop_client(&target); break;
            // No target is passed, so the points stay in the core: the run ends here.
            case ResumeAction::Kill: drop_client(nullptr); break;
        }
        return *decision.resume;
    }
}

bool GdbServer::interrupt_requested() {
    // A debugger that connects during the run stops the core: true leads to a halt with
    // Interrupted. running_ is still false in the new session, so that halt sends nothing and
    // waits for gdb's first packet.
    if (!attached()) return accept_client(false);
    std::array<pollfd, 2> polled{pollfd{client_, POLLIN, 0}, pollfd{listener_, POLLIN, 0}};
    if (::poll(polled.data(), polled.size(), 0) <= 0) return false;
    if ((polled[1].revents & POLLIN) != 0) refuse_second_client();
    if (polled[0].revents == 0) return false;
    std::array<char, 256> buffer;
    const ssize_t n = ::recv(client_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A result of 0 is a closed connection. The core is running and no target is at hand, so the
    // session is dropped without touching its points.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop_client(nullptr);
        return false;
    }
    bool interrupt = false;
    for (ssize_t i = 0; i < n; ++i) {
        // Ctrl-C comes as a bare byte 0x03 outside any packet.
        if (buffer[static_cast<std::size_t>(i)] == '\x03') {
            interrupt = true;
        } else {
            inbuf_ += buffer[static_cast<std::size_t>(i)];  // read at the next halt
        }
    }
    return interrupt;
}

// Builds the T packet: the signal, the cause where gdb wants one, then SP, PC and the thread. With
// the PC at 0x08000100 its field reads "0f:00010008;", the register number in hex and the value
// lowest byte first.
std::string GdbServer::stop_reply(DebugTarget& target, const StopEvent& why) const {
    using Reason = StopEvent::Reason;
    const int signal = why.reason == Reason::Fault         ? why.signal
                       : why.reason == Reason::Interrupted ? 2
                                                           : 5;
    std::string reply = "T";
    append_hex_byte(reply, static_cast<std::uint8_t>(signal));
    char field[48];
    if (why.reason == Reason::Watchpoint) {
        const char* name = why.watch == WatchKind::Write  ? "watch"
                           : why.watch == WatchKind::Read ? "rwatch"
                                                          : "awatch";
        std::snprintf(field, sizeof field, "%s:%x;", name, why.address);
        reply += field;
    } else if (why.reason == Reason::Breakpoint) {
        const std::uint32_t pc = target.read_register(CoreRegister::PC);
        // Breakpoint keys have length 0, so lower_bound lands on the hardware breakpoint at pc if
        // there is one, and otherwise on a later key or the end. The three tests after it tell
        // these apart.
        const auto hardware = points_.lower_bound({kBreakHardware, pc, 0});
        const bool by_hardware = hardware != points_.end() &&
                                 std::get<0>(hardware->first) == kBreakHardware &&
                                 std::get<1>(hardware->first) == pc;
        // The cause is named only to a gdb that announced in qSupported that it understands the
        // field.
        if (by_hardware && gdb_hwbreak_) reply += "hwbreak:;";
        if (!by_hardware && gdb_swbreak_) reply += "swbreak:;";
    }
    // The registers gdb looks at first come with the stop.
    for (const CoreRegister reg : {CoreRegister::SP, CoreRegister::PC}) {
        append_hex_byte(reply, static_cast<std::uint8_t>(reg));
        reply += ':';
        append_le32(reply, target.read_register(reg));
        reply += ';';
    }
    reply += "thread:1;";
    return reply;
}

std::string GdbServer::read_memory(DebugTarget& target, std::string_view args) {
    const auto range = parse_range(args);
    if (!range || range->second == 0) return "E02";
    // A shorter answer than asked for is a valid partial read.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(range->second, kMaxMemoryBlock));
    // A memory reply has no room for a note; the board's terminal gets it, once
    // per register, since such a read can change what the image sees next.
    for (std::uint32_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t address = range->first + i;
        // Masking the low two bits makes the four bytes of a word one register. The insert comes
        // second, so an address without read effects is never recorded. The loop ends at the first
        // new register, which gives at most one note for a read.
        if (target.has_read_effects(address) && noted_effects_.insert(address & ~3u).second) {
            std::fprintf(
                stderr,
                "gdb: the debugger read 0x%08x through its device model, side effects included\n",
                address);
            break;
        }
    }
    if (!target.read_memory(range->first, bytes)) return "E01";
    std::string reply;
    for (std::uint8_t b : bytes) append_hex_byte(reply, b);
    return reply;
}

// Takes "ADDR,LEN:DATA", in hex for M and as escaped bytes for X: "20000000,2:0aff" writes 0x0a
// and then 0xff.
std::string GdbServer::write_memory(DebugTarget& target, std::string_view args, bool binary) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return "E02";
    const auto range = parse_range(args.substr(0, colon));
    if (!range) return "E02";
    const std::string_view data = args.substr(colon + 1);
    std::vector<std::uint8_t> bytes;
    if (binary) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '}' && i + 1 < data.size()) {
                // The character after '}' is the data byte with bit 5 flipped; this undoes it.
                bytes.push_back(static_cast<std::uint8_t>(data[++i] ^ 0x20));
            } else {
                bytes.push_back(static_cast<std::uint8_t>(data[i]));
            }
        }
    } else {
        auto decoded = hex_decode(data);
        if (!decoded) return "E02";
        bytes = std::move(*decoded);
    }
    // LEN counts decoded bytes. A mismatch is refused before anything is written.
    if (bytes.size() != range->second) return "E02";
    if (bytes.empty()) return "OK";  // gdb's probe for X
    return target.write_memory(range->first, bytes) ? "OK" : "E01";
}

// Handles "Z0,8000100,2" and its z counterpart: the type digit, the address, then a length or
// kind. points_ and the core are changed together, so that clear_points() can later take back
// exactly what this session set.
std::string GdbServer::breakpoint(DebugTarget& target, std::string_view packet) {
    const bool insert = packet[0] == 'Z';
    const int type = packet.size() > 2 && packet[2] == ',' ? hex_value(packet[1]) : -1;
    // An empty reply tells gdb that the packet type is not supported.
    if (type < 0 || type > 4) return "";
    std::string_view args = packet.substr(3);
    args = args.substr(0, args.find(';'));  // no conditions are offered
    const auto range = parse_range(args);
    if (!range) return "E02";
    const auto [address, length] = *range;
    if (type >= 2 && length == 0) return "E02";
    // Breakpoints are counted by address alone; a watchpoint by its span.
    const auto key = std::tuple{type, address, type <= kBreakHardware ? 0u : length};
    if (!insert) {
        const auto it = points_.find(key);
        // Removing a point that is not held is answered with OK and never reaches the core, so a
        // repeated removal cannot upset the core's count.
        if (it == points_.end()) return "OK";
        if (--it->second == 0) points_.erase(it);
    } else {
        // Set in the core first and counted only when that worked: a refused watchpoint leaves no
        // entry to remove later.
        if (!set_point(target, type, address, length, true)) return "E03";  // gdb: cannot insert it
        ++points_[key];
        return "OK";
    }
    set_point(target, type, address, length, insert);
    return "OK";
}

// The command arrives in hex, and the text answered goes back in hex as well.
GdbServer::Decision GdbServer::monitor(DebugTarget& target, std::string_view hex_command) {
    const auto bytes = hex_decode(hex_command);
    if (!bytes) return {"E02"};
    const std::string text(bytes->begin(), bytes->end());
    const std::string_view command = trim(text);
    if (command == "reset") {
        target.request_reset();
        reset_pending_ = true;
        // No reply yet: the core resumes to carry out the reset, and halted() sends the "OK" once
        // it has stopped again.
        return {"", ResumeAction::Continue, false};
    }
    if (command == "time") return {hex_encode(format_virtual_time(target.virtual_time()))};
    if (command == "help" || command.empty()) return {hex_encode(kHelp)};
    return {hex_encode("unknown monitor command \"" + std::string(command) + "\"\n" +
                       std::string(kHelp))};
}

// Maps a resume packet to its action; nullopt for a vCont action that is not offered.
// "vCont;s:1;c" gives Step, as only the character after the semicolon counts.
std::optional<ResumeAction> GdbServer::resume_action(std::string_view packet) const {
    if (packet.starts_with("vCont;")) {
        // One thread: the first action names what it does.
        const char action = packet.size() > 6 ? packet[6] : '\0';
        if (action == 'c' || action == 'C') return ResumeAction::Continue;
        if (action == 's' || action == 'S') return ResumeAction::Step;
        return std::nullopt;
    }
    if (packet[0] == 'c' || packet[0] == 'C') return ResumeAction::Continue;
    if (packet[0] == 's' || packet[0] == 'S') return ResumeAction::Step;
    return std::nullopt;
}

// Answers one packet. The Decision holds the reply, an action if the core is to resume, and
// whether to send the reply. Continue and step send none here, because gdb takes the next stop
// reply as their answer.
GdbServer::Decision GdbServer::handle(DebugTarget& target, std::string_view packet) {
    if (packet.empty()) return {""};
    const std::string_view args = packet.substr(1);
    switch (packet[0]) {
        case '?': return {stop_reply(target, last_stop_)};
        case 'g': {
            std::string reply;
            for (int i = 0; i < kCoreRegisterCount; ++i)
                append_le32(reply, target.read_register(static_cast<CoreRegister>(i)));
            return {reply};
        }
        case 'G': {
            // 23 registers of 8 digits make 184 characters. All values are decoded before the
            // first is written, so a malformed packet changes no register.
            if (args.size() != kCoreRegisterCount * 8) return {"E02"};
            std::array<std::uint32_t, kCoreRegisterCount> values{};
            for (int i = 0; i < kCoreRegisterCount; ++i) {
                const auto value = le32(args.substr(static_cast<std::size_t>(i) * 8, 8));
                if (!value) return {"E02"};
                values[static_cast<std::size_t>(i)] = *value;
            }
            for (int i = 0; i < kCoreRegisterCount; ++i)
                target.write_register(static_cast<CoreRegister>(i),
                                      values[static_cast<std::size_t>(i)]);
            return {"OK"};
        }
        case 'p': {
            const auto reg = parse_hex(args);
            // Register numbers are in hex: "pf" reads the PC, and "p17" (23) is the first one out
            // of range.
            if (!reg || *reg >= kCoreRegisterCount) return {"E01"};
            std::string reply;
            append_le32(reply, target.read_register(static_cast<CoreRegister>(*reg)));
            return {reply};
        }
        case 'P': {
            const auto equals = args.find('=');
            // Without an '=' the substr takes the whole text; the test after it refuses that case
            // before equals is used.
            const auto reg = parse_hex(args.substr(0, equals));
            if (equals == std::string_view::npos || !reg) return {"E02"};
            const auto value = le32(args.substr(equals + 1));
            if (!value) return {"E02"};
            if (*reg >= kCoreRegisterCount) return {"E01"};
            target.write_register(static_cast<CoreRegister>(*reg), *value);
            return {"OK"};
        }
        case 'm': return {read_memory(target, args)};
        case 'M': return {write_memory(target, args, false)};
        case 'X': return {write_memory(target, args, true)};
        case 'Z':
        case 'z': return {breakpoint(target, packet)};
        case 'c':
        case 's':
            // "c ADDR" resumes at ADDR.
            if (!args.empty()) {
                const auto address = parse_hex(args);
                // A bad address leaves the core halted, with its PC as it was.
                if (!address) return {"E02"};
                target.write_register(CoreRegister::PC, *address);
            }
            return {"", resume_action(packet), false};
        case 'C':
        case 'S':
            // The signal is the core's own fault; resuming simply resumes.
            return {"", resume_action(packet), false};
        case 'D': return {"OK", ResumeAction::Detach};
        case 'k': return {"", ResumeAction::Kill, false};
        case 'H':
        // There is one thread, so choosing it or asking whether it lives always succeeds.
        case 'T': return {"OK"};
        default: break;
    }
    if (packet.starts_with("qSupported")) {
        gdb_swbreak_ = packet.find("swbreak+") != std::string_view::npos;
        gdb_hwbreak_ = packet.find("hwbreak+") != std::string_view::npos;
        return {std::string(kSupported)};
    }
    if (packet == "QStartNoAckMode") {
        // The OK itself is still acknowledged.
        send_packet("OK");
        // Cleared only after send_packet() has returned, as it waits for the '+' only while ack_
        // is set. The reply is already out, so the Decision sends none.
        ack_ = false;
        return {"", std::nullopt, false};
    }
    if (packet.starts_with("qXfer:features:read:")) {
        const std::string_view rest =
            packet.substr(std::string_view("qXfer:features:read:").size());
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return {"E02"};
        if (rest.substr(0, colon) != "target.xml") return {"E00"};
        const auto range = parse_range(rest.substr(colon + 1));
        if (!range) return {"E02"};
        const auto [offset, length] = *range;
        // An offset at or past the end gets a bare "l", the mark of the last part.
        if (offset >= kTargetXml.size()) return {"l"};
        const std::string_view part = kTargetXml.substr(offset, length);
        // 'm' says that more follows, 'l' that this was the end. substr cuts the length at the end
        // of the text, and escaping comes after the cut, so gdb's offsets count unescaped
        // characters.
        return {(offset + part.size() >= kTargetXml.size() ? "l" : "m") + escape_binary(part)};
    }
    if (packet.starts_with("qRcmd,")) return monitor(target, packet.substr(6));
    if (packet == "vCont?") return {"vCont;c;C;s;S"};
    if (packet.starts_with("vCont;")) {
        const auto action = resume_action(packet);
        // An action that "vCont?" does not list gets the empty reply, and the core stays halted.
        if (!action) return {""};
        return {"", action, false};
    }
    if (packet.starts_with("vKill")) return {"OK", ResumeAction::Kill};
    if (packet == "qAttached") return {"1"};  // quitting gdb detaches: the run goes on
    if (packet == "qC") return {"QC1"};
    // The thread list is a single entry, ended by the "l" below. Its id 1 has to match the one in
    // stop_reply() and in "QC1".
    if (packet == "qfThreadInfo") return {"m1"};
    if (packet == "qsThreadInfo") return {"l"};
    if (packet.starts_with("qSymbol")) return {"OK"};
    // The empty reply is the protocol's answer to a packet the server does not know; gdb then does
    // without it.
    return {""};
}

std::unique_ptr<DebugHooks> start_gdb_server(int port, bool wait) {
    auto server = std::make_unique<GdbServer>(port, wait);
    // Prints the port in use, which with port 0 is the only place the user can learn it.
    std::fprintf(stderr, "gdb: listening on 127.0.0.1:%d\n", server->port());
    return server;
}

}  // namespace sim
