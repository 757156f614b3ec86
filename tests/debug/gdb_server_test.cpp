// The GDB server over a real socket, against the fake core: the packets gdb
// sends, with their checksums, and the replies it must get.
#include "gdb_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_core.h"

namespace {

using fake::End;

std::string hex(std::string_view text) {
    std::string out;
    char byte[3];
    for (char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(c));
        out += byte;
    }
    return out;
}

std::string frame(std::string_view payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + std::string(payload) + tail;
}

std::string le32(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                  (v >> 16) & 0xFF, v >> 24);
    return text;
}

// A stop reply as the server words it: the reason, then SP and PC.
std::string stop(std::string_view head, std::uint32_t pc) {
    return std::string(head) + "0d:" + le32(fake::kResetSp) + ";0f:" + le32(pc) + ";thread:1;";
}

fake::Options run_of(std::int64_t instructions) {
    fake::Options options;
    options.instructions = instructions;
    return options;
}

// gdb's side of the connection, with a time limit on every read so a server
// that never answers fails the test instead of hanging it.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int one = 1;  // as gdb does: every packet is a round trip
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::optional<char> byte() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
        char c;
        if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
        return c;
    }

    // One packet as it arrived ("$...#cs"), or "" on time-out or end of stream.
    std::string raw_packet() {
        std::string text;
        std::optional<char> c;
        while ((c = byte()) && *c != '$') {
        }
        if (!c) return "";
        text += '$';
        while ((c = byte()) && *c != '#') text += *c;
        if (!c) return "";
        text += '#';
        for (int i = 0; i < 2 && (c = byte()); ++i) text += *c;
        return text;
    }

    // The payload of the next packet, acknowledged; its checksum checked.
    std::string packet() {
        const std::string text = raw_packet();
        if (text.size() < 4) return "<no packet>";
        const std::string payload = text.substr(1, text.size() - 4);
        EXPECT_EQ(text, frame(payload)) << "checksum";
        if (ack_) send("+");
        return payload;
    }

    // A packet sent, its '+' awaited, the reply returned.
    std::string exchange(std::string_view payload) {
        send(frame(payload));
        if (ack_) {
            const auto ack = byte();
            if (ack != '+') return "<no ack>";
        }
        return packet();
    }
    // A resume packet: no reply until the core stops again.
    void resume(std::string_view payload) {
        send(frame(payload));
        if (ack_) {
            EXPECT_EQ(byte(), '+');
        }
    }

    void no_ack() { ack_ = false; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ack_ = true;
};

class GdbServerTest : public ::testing::Test {
protected:
    // The core runs on a thread of its own, as the emulated core runs the
    // server's hooks on its own thread; the test is the debugger.
    void start(fake::Options options = {}, bool wait = true) {
        core_ = std::make_unique<fake::Core>(options);
        server_ = std::make_unique<sim::GdbServer>(0, wait);
        thread_ = std::thread([this] { end_ = core_->run(*server_); });
        client_ = std::make_unique<Client>(server_->port());
        ASSERT_TRUE(client_->connected());
    }
    End finish() {
        client_->close();
        if (thread_.joinable()) thread_.join();
        return end_.value_or(End::Faulted);
    }
    void TearDown() override {
        if (client_) finish();
    }

    std::unique_ptr<fake::Core> core_;
    std::unique_ptr<sim::GdbServer> server_;
    std::unique_ptr<Client> client_;
    std::thread thread_;
    std::optional<End> end_;
};

struct Exchange {
    const char* packet;
    std::string reply;
    bool prefix = false;  // the reply begins with it
};

TEST_F(GdbServerTest, PacketsAndReplies) {
    start();
    const std::string xml(sim::GdbServer::target_xml());
    // r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control
    const std::uint32_t at_reset[sim::kCoreRegisterCount] = {0,          0,
                                                             0,          0,
                                                             0,          0,
                                                             0,          0,
                                                             0,          0,
                                                             0,          0,
                                                             0,          fake::kResetSp,
                                                             0xFFFFFFFF, fake::kResetPc,
                                                             0x01000000, fake::kResetSp,
                                                             0,          0,
                                                             0,          0,
                                                             0};
    std::string registers;
    for (std::uint32_t value : at_reset) registers += le32(value);
    const Exchange table[] = {
        {"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386",
         "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+"},
        {"?", stop("T05", fake::kResetPc)},
        {"qXfer:features:read:target.xml:0,20", "m" + xml.substr(0, 0x20)},
        {"qXfer:features:read:target.xml:20,4000", "l" + xml.substr(0x20)},
        {"qXfer:features:read:other.xml:0,20", "E00"},
        {"qAttached", "1"},
        {"Hg0", "OK"},
        {"qC", "QC1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"vCont?", "vCont;c;C;s;S"},
        // Registers.
        {"g", registers},
        {"pf", le32(fake::kResetPc)},
        {"p10", "00000001"},
        {"p16", "00000000"},
        {"p17", "E01"},  // one past CONTROL
        {"P0=78563412", "OK"},
        {"p0", "78563412"},
        {"P0=1234", "E02"},
        {"G00", "E02"},
        {"Pzz=00000000", "E02"},
        // Memory: flash, RAM, writes in hex and in binary, a register with read effects.
        {"m8000100,4", "00010203"},
        {"m20000020,4", "00000000"},
        {"M20000020,4:deadbeef", "OK"},
        {"m20000020,4", "deadbeef"},
        {"X20000024,3:}\x03}\x5d*", "OK"},  // '#' and '}' escaped, '*' plain
        {"m20000024,3", "237d2a"},
        {"X20000024,0:", "OK"},
        {"M20000020,4:dead", "E02"},
        {"m40013800,4", "c1000000"},
        {"m40013800,4", "c0000000"},  // the read cleared the flag, as the image's would
        // Outside the map: nothing answers there.
        {"m30000000,4", "E01"},
        {"m1ffffffe,4", "E01"},
        {"m200003fe,4", "E01"},
        {"M30000000,1:00", "E01"},
        {"M8000000,1:00", "E01"},
        {"m8000100", "E02"},
        {"m8000100,0", "E02"},
        // Breakpoints and watchpoints reach the core.
        {"Z0,8000120,2", "OK"},
        {"Z1,8000124,2", "OK"},
        {"Z2,20000010,4", "OK"},
        {"Z3,20000014,4", "OK"},
        {"Z4,20000018,2", "OK"},
        {"z0,8000120,2", "OK"},
        {"z0,8000120,2", "OK"},  // removing what is not there changes nothing
        {"Z2,20000010,0", "E02"},
        {"Z5,8000120,2", ""},
        // Monitor commands.
        {"qRcmd,74696d65", hex("virtual time 0.000000 s (0 cycles of 72 MHz)\n")},
        {"qRcmd,666f6f", hex("unknown monitor command \"foo\"\n"), true},
        {"qRcmd,68656c70", hex("monitor reset"), true},
        // Anything else gets the empty reply: "not supported".
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"!", ""},
    };
    for (const Exchange& e : table) {
        const std::string reply = client_->exchange(e.packet);
        if (e.prefix) {
            EXPECT_TRUE(reply.starts_with(e.reply)) << e.packet << " -> " << reply;
        } else {
            EXPECT_EQ(reply, e.reply) << e.packet;
        }
    }
    EXPECT_EQ(core_->breakpoints(), (std::multiset<std::uint32_t>{0x08000124}));
    EXPECT_EQ(core_->watchpoints().size(), 3u);
    // The help says that a peripheral read is the image's read, effects and all.
    EXPECT_NE(client_->exchange("qRcmd,68656c70").find(hex("side effects")), std::string::npos);
}

TEST_F(GdbServerTest, AReadWithSideEffectsIsPointedOutOnce) {
    start();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client_->exchange("m20000000,4"), "00000000");
    EXPECT_EQ(client_->exchange("m40013800,4"), "c1000000");
    EXPECT_EQ(client_->exchange("m40013800,4"), "c0000000");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "gdb: the debugger read 0x40013800 through its device model, side effects included\n");
}

TEST_F(GdbServerTest, BadChecksumIsRefusedAndTheResendAnswered) {
    start();
    client_->send("$g#00");
    EXPECT_EQ(client_->byte(), '-');
    EXPECT_EQ(client_->exchange("pf"), le32(fake::kResetPc));
}

TEST_F(GdbServerTest, ReplyRefusedByGdbIsSentAgain) {
    start();
    client_->send(frame("pf"));
    EXPECT_EQ(client_->byte(), '+');
    const std::string first = client_->raw_packet();
    client_->send("-");
    EXPECT_EQ(client_->raw_packet(), first);
    client_->send("+");
    EXPECT_EQ(first, frame(le32(fake::kResetPc)));
}

TEST_F(GdbServerTest, NoAckModeDropsTheAcks) {
    start();
    EXPECT_EQ(client_->exchange("QStartNoAckMode"), "OK");
    client_->no_ack();
    EXPECT_EQ(client_->exchange("pf"), le32(fake::kResetPc));
    client_->send(frame("pd"));
    EXPECT_EQ(client_->raw_packet(), frame(le32(fake::kResetSp)));  // no '+' before it
}

struct StopCase {
    const char* name;
    const char* set;  // Z packet, or "" for none
    const char* resume;
    std::string reply;
};

class StopReplies : public GdbServerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopReplies, CarryTheReasonAndTheRegisters) {
    start();
    client_->exchange("qSupported:swbreak+;hwbreak+");
    if (*GetParam().set != '\0') {
        EXPECT_EQ(client_->exchange(GetParam().set), "OK");
    }
    client_->resume(GetParam().resume);
    EXPECT_EQ(client_->packet(), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Gdb, StopReplies,
    ::testing::Values(StopCase{"software_breakpoint", "Z0,8000120,2", "c",
                               stop("T05swbreak:;", 0x08000120)},
                      StopCase{"hardware_breakpoint", "Z1,8000130,2", "vCont;c",
                               stop("T05hwbreak:;", 0x08000130)},
                      StopCase{"step", "", "s", stop("T05", fake::kResetPc + 2)},
                      StopCase{"vcont_step", "", "vCont;s:1", stop("T05", fake::kResetPc + 2)},
                      // The core reports a watched access once the instruction has completed.
                      StopCase{"write_watchpoint", "Z2,20000010,4", "c",
                               stop("T05watch:20000010;", fake::kResetPc + 2)},
                      StopCase{"read_watchpoint", "Z3,20000014,4", "c",
                               stop("T05rwatch:20000014;", fake::kResetPc + 6)},
                      StopCase{"access_watchpoint", "Z4,20000014,1", "c",
                               stop("T05awatch:20000014;", fake::kResetPc + 6)},
                      StopCase{"resume_at_address", "Z0,8000150,2", "c8000140",
                               stop("T05swbreak:;", 0x08000150)}),
    [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

TEST_F(GdbServerTest, BreakpointFieldOnlyForAGdbThatKnowsIt) {
    start();
    client_->exchange("qSupported:multiprocess+");
    client_->exchange("Z0,8000120,2");
    client_->resume("c");
    EXPECT_EQ(client_->packet(), stop("T05", 0x08000120));
}

TEST_F(GdbServerTest, CtrlCWhileRunningStopsWithSigint) {
    start(run_of(std::int64_t{1} << 40));
    client_->resume("c");
    client_->send("\x03");
    EXPECT_TRUE(client_->packet().starts_with("T02"));
    EXPECT_GT(core_->executed(), 0);
    client_->resume("k");
    EXPECT_EQ(finish(), End::Killed);
}

struct FaultCase {
    const char* name;
    int signal;
    const char* head;
    const char* exit;  // the run ended by the fault
};

class FaultStops : public GdbServerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultStops, AsTheSignalTheCoreNames) {
    fake::Options options;
    options.fault_at = 0x08000108;
    options.fault_signal = GetParam().signal;
    start(options);
    client_->resume("c");
    EXPECT_EQ(client_->packet(), "O" + hex("fault: bus fault at pc 0x08000108\n"));
    EXPECT_EQ(client_->packet(), stop(GetParam().head, 0x08000108));
    EXPECT_EQ(client_->exchange("pf"), le32(0x08000108));  // the faulting frame is there to look at
    client_->resume("vCont;C0b");
    EXPECT_EQ(client_->packet(), GetParam().exit);
    EXPECT_EQ(finish(), End::Faulted);
}

INSTANTIATE_TEST_SUITE_P(Gdb, FaultStops,
                         ::testing::Values(FaultCase{"SIGSEGV", 11, "T0b", "X0b"},
                                           FaultCase{"SIGILL", 4, "T04", "X04"},
                                           FaultCase{"SIGBUS", 10, "T0a", "X0a"}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(GdbServerTest, MonitorResetStopsAtTheResetVectorAndAnswersThere) {
    start();
    for (int i = 0; i < 3; ++i) {
        client_->resume("s");
        client_->packet();
    }
    EXPECT_EQ(client_->exchange("pf"), le32(fake::kResetPc + 6));
    EXPECT_EQ(client_->exchange("qRcmd,74696d65"),
              hex("virtual time 0.000000 s (27 cycles of 72 MHz)\n"));
    EXPECT_EQ(client_->exchange("M20000020,4:deadbeef"), "OK");
    EXPECT_EQ(client_->exchange("Z0,8000110,2"), "OK");
    EXPECT_EQ(client_->exchange("qRcmd,7265736574"), "OK");
    EXPECT_EQ(core_->resets(), 1);
    EXPECT_EQ(client_->exchange("pf"), le32(fake::kResetPc));
    EXPECT_EQ(client_->exchange("m20000020,4"), "00000000");
    // The breakpoint set before the reset still stops the core.
    client_->resume("c");
    EXPECT_EQ(client_->packet(), stop("T05", 0x08000110));
}

TEST_F(GdbServerTest, RunToTheEndReportsExit) {
    start(run_of(40));
    client_->resume("c");
    EXPECT_EQ(client_->packet(), "W00");
    EXPECT_EQ(finish(), End::Finished);
}

TEST_F(GdbServerTest, KillEndsTheRun) {
    start();
    client_->send(frame("vKill;1"));
    EXPECT_EQ(client_->byte(), '+');
    EXPECT_EQ(client_->packet(), "OK");
    EXPECT_EQ(finish(), End::Killed);
    EXPECT_EQ(core_->executed(), 0);
}

// Gone by D or by a broken connection, the debugger leaves no breakpoint or
// watchpoint behind, and the run goes on to its end.
TEST_F(GdbServerTest, DetachLeavesTheRunToItsEnd) {
    start();
    client_->exchange("Z0,8000120,2");
    client_->exchange("Z0,8000120,2");
    client_->exchange("Z2,20000010,4");
    EXPECT_EQ(client_->exchange("D"), "OK");
    EXPECT_EQ(finish(), End::Finished);
    EXPECT_EQ(core_->executed(), 1000);
    EXPECT_EQ(core_->halts(), 2);  // the reset vector and the end: nothing stopped it in between
    EXPECT_TRUE(core_->breakpoints().empty());
    EXPECT_TRUE(core_->watchpoints().empty());
}

TEST_F(GdbServerTest, ConnectionLostWhileHaltedIsADetach) {
    start();
    client_->exchange("Z1,8000120,2");
    EXPECT_EQ(finish(), End::Finished);
    EXPECT_EQ(core_->executed(), 1000);
    EXPECT_EQ(core_->halts(), 2);
    EXPECT_TRUE(core_->breakpoints().empty());
}

TEST_F(GdbServerTest, ConnectionLostWhileRunningIsADetach) {
    start(run_of(200'000));
    client_->exchange("Z3,20000014,4");
    client_->exchange("Z0,8000150,2");
    client_->exchange("z0,8000150,2");
    client_->resume("c");
    EXPECT_TRUE(client_->packet().starts_with("T05rwatch"));
    client_->resume("c");
    EXPECT_EQ(finish(), End::Finished);
    EXPECT_EQ(core_->executed(), 200'000);
    EXPECT_TRUE(core_->watchpoints().empty());
}

// Without wait the core runs at once; a debugger that attaches later finds it
// halted, asked to stop by the server's own next poll.
TEST_F(GdbServerTest, AttachToARunningCore) {
    start(run_of(std::int64_t{1} << 40), false);
    EXPECT_EQ(client_->exchange("?").substr(0, 3), "T02");
    EXPECT_GT(core_->executed(), 0);
    client_->resume("k");
    EXPECT_EQ(finish(), End::Killed);
}

TEST(GdbServer, WithoutADebuggerTheCoreRunsToItsEnd) {
    fake::Core core(run_of(500));
    sim::GdbServer server(0, false);
    EXPECT_EQ(core.run(server), End::Finished);
    EXPECT_EQ(core.executed(), 500);
}

TEST(GdbServer, APortInUseIsAnError) {
    sim::GdbServer first(0, false);
    EXPECT_THROW(sim::GdbServer(first.port(), false), std::runtime_error);
}

}  // namespace
