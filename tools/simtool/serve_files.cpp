/*
 * Callbacks from the runner and the board append serial bytes, log lines, trace rows and pin
 * changes to four segmented files, and a snapshot of those is what every download reads. Pin
 * changes and serial bytes share one file of fixed-size binary records; they become VCD text only
 * when VcdPieces merges them for a reader. Appending and taking a snapshot use the same streams
 * and counters without a lock, so both belong on one thread. Reading a snapshot needs no such
 * care, since it has its own file handles and fixed lengths.
 */
#include "serve_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "duration.h"
#include "recorder.h"
#include "vcd.h"

namespace simtool {

namespace fs = std::filesystem;

// One entry of the pins' file: a pin's new level, or a byte the serial line
// carried (which arrives when it ends, after the pin changes made meanwhile).
struct ChangeRecord {
    std::int64_t first;   // the change's time; a byte's start
    std::int64_t second;  // a byte's end
    std::uint32_t pin;    // index into the pin names
    std::uint8_t kind;    // kPin or kByte
    std::uint8_t value;   // the level as a VCD writes it, or the byte
    // Names the bytes that would otherwise be padding, so that initialising a record with {} sets
    // them and no indeterminate bytes reach the disk.
    std::uint8_t unused[2];
};
// Records are written and read back as raw memory: 8 + 8 + 4 + 1 + 1 + 2 = 24 leaves no hidden
// padding, and offsets in the pins' file advance in multiples of it.
static_assert(sizeof(ChangeRecord) == 24);

namespace {

constexpr std::uint8_t kPin = 0;
constexpr std::uint8_t kByte = 1;
// A threshold, not a cap: next() stops adding once its text has reached this size, so a piece can
// run over by the last group of changes.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// Writes n in base 94 with the printable characters '!' (33) to '~' (126), lowest digit first: 0
// gives "!", 93 gives "~" and 94 gives "!" followed by a double quote. The do-while is what gives
// 0 its one character.
std::string identifier(std::size_t n) {
    std::string id;
    do {
        id.push_back(static_cast<char>(33 + n % 94));
        n /= 94;
    } while (n > 0);
    return id;
}

}  // namespace

// ---- SegmentedFile ----------------------------------------------------------

SegmentedFile::SegmentedFile(fs::path dir, std::string name, std::uint64_t limit)
    : dir_(std::move(dir)), name_(std::move(name)), limit_(std::max<std::uint64_t>(1, limit)) {
    // The first segment exists from the start, so view() has a file to open before anything is
    // written. A failure here throws, unlike later ones, which go to error_.
    out_.reset(std::fopen(path(generation_).c_str(), "wb"));
    if (!out_) throw std::runtime_error(path(generation_).string() + ": cannot create the file");
}

fs::path SegmentedFile::path(std::uint64_t generation) const {
    return dir_ / (name_ + "." + std::to_string(generation));
}

// The limit is checked before the write and not against the new bytes, so one append is never
// split over two segments, and a segment may pass the limit by the last append: with a limit of
// 100 and 99 written, 24 more bytes make it 123.
void SegmentedFile::append(std::string_view bytes) {
    if (bytes.empty() || !error_.empty()) return;
    if (full()) begin_segment();
    if (!out_ || std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size()) {
        // begin_segment() may just have failed and set the reason already; the first one is kept.
        // Once it is set, every later append returns at the top.
        if (error_.empty()) error_ = path(generation_).string() + ": " + std::strerror(errno);
        return;
    }
    written_ += bytes.size();
}

// Drops the segment before the last and makes the current one the older. If segment 0 holds 123
// bytes, base_ goes from 0 to 123 and older_base_ stays 0; after 110 more bytes the next call sets
// older_base_ to 123 and base_ to 233. Offsets thus keep counting from the start of the run,
// although the early bytes are gone.
void SegmentedFile::begin_segment() {
    // A reader that opened the older segment keeps it open after the unlink.
    if (has_older_) {
        std::error_code ec;
        fs::remove(path(generation_ - 1), ec);
    }
    out_.reset();
    older_base_ = base_;
    has_older_ = true;
    base_ += written_;
    written_ = 0;
    ++generation_;
    out_.reset(std::fopen(path(generation_).c_str(), "wb"));
    if (!out_) error_ = path(generation_).string() + ": " + std::strerror(errno);
}

SegmentedFile::View SegmentedFile::view() {
    // Bytes still in the stream's buffer are invisible to the separate handles opened below, so
    // they have to be flushed first.
    if (out_ && std::fflush(out_.get()) != 0 && error_.empty())
        error_ = path(generation_).string() + ": " + std::strerror(errno);
    View v;
    auto open = [&](std::uint64_t generation, std::uint64_t start, std::uint64_t length) {
        std::FILE* f = std::fopen(path(generation).c_str(), "rb");
        if (f == nullptr) throw std::runtime_error(path(generation).string() + ": cannot read it");
        // Copies of a View share this handle, and the last one to go closes it. The length is the
        // one of now, which hides whatever is appended later.
        v.pieces.push_back({std::shared_ptr<std::FILE>(f, &std::fclose), start, length});
    };
    if (has_older_) open(generation_ - 1, older_base_, base_ - older_base_);
    open(generation_, base_, written_);
    return v;
}

std::string SegmentedFile::View::read(std::uint64_t offset, std::size_t most) const {
    std::string out;
    for (const Piece& p : pieces) {
        if (out.size() >= most) break;
        // An offset before the piece is raised to its start, which also carries a read over the
        // border: with pieces [0,100) and [100,150), offset 90 and most 30 take 10 bytes from the
        // first and 20 from the second.
        const std::uint64_t at = std::max(offset, p.start);
        if (at >= p.start + p.length) continue;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(p.start + p.length - at, most - out.size()));
        const std::size_t old = out.size();
        out.resize(old + n);
        // Each reader has its own descriptor's position: pread does not move it.
        const ssize_t got =
            pread(fileno(p.file.get()), out.data() + old, n, static_cast<off_t>(at - p.start));
        out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        // Stop at a short read; going on to the next piece would join bytes that are not
        // neighbours in the file.
        if (static_cast<std::size_t>(std::max<ssize_t>(got, 0)) < n) break;
    }
    return out;
}

// ---- FilePieces -------------------------------------------------------------

std::uint64_t FilePieces::size() const {
    std::uint64_t n = prefix.size();
    for (const auto& p : parts) n += p.to - p.from;
    return n;
}

// Answers from the prefix or from one part, never across a border, so fewer bytes than asked do
// not mean the end. With a prefix of 20, offset 15 returns at most 5 bytes, and the caller asks
// again at 20.
std::string FilePieces::read(std::uint64_t offset, std::size_t most) const {
    if (offset < prefix.size()) return prefix.substr(static_cast<std::size_t>(offset), most);
    offset -= prefix.size();
    for (const auto& p : parts) {
        const std::uint64_t length = p.to - p.from;
        if (offset < length)
            return p.view.read(p.from + offset, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    most, length - offset)));
        offset -= length;
    }
    return "";
}

FilePieces whole_file(const SegmentedFile::View& view) {
    return {"", {{view, view.begin(), view.end()}}};
}

FilePieces trace_file(const SegmentedFile::View& view, const std::string& header) {
    FilePieces out{header, {}};
    for (const auto& piece : view.pieces) {
        // With a 40-byte header, segments [0,1000) and [1000,1500) give the parts 40 to 1000 and
        // 1040 to 1500, or 1460 bytes with the prefix. The min keeps a segment shorter than the
        // header, such as a trace with no samples yet, from giving a negative length.
        const std::uint64_t from =
            piece.start + std::min<std::uint64_t>(header.size(), piece.length);
        out.parts.push_back({SegmentedFile::View{{piece}}, from, piece.start + piece.length});
    }
    return out;
}

// ---- RunFiles ---------------------------------------------------------------

namespace {

fs::path make_directory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "cellkeeper-serve-XXXXXX")
            .string();
    // mkdtemp writes the chosen name over the X's in the string itself, so pattern is the
    // directory's path from here on.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory for the run's files (" + pattern +
                                 "): " + std::strerror(errno));
    }
    return pattern;
}

}  // namespace

RunFiles::RunFiles(Runner& runner, RunFileLimits limits)
    : runner_(runner),
      dir_(make_directory()),
      serial_(dir_, "serial.bin", limits.serial),
      log_(dir_, "serial.log", limits.log),
      trace_(dir_, "trace.csv", limits.trace),
      pins_(dir_, "pins", limits.pins) {
    // The callbacks registered here hold this object's address, so none may run after it is
    // destroyed. Each serial byte is stored twice: bare for serial.bin, and with its times among
    // the pins' records.
    runner_.on_serial([this](const sim::SerialByte& b) {
        serial_.append(std::string_view(reinterpret_cast<const char*>(&b.value), 1));
        byte_sent(b);
    });
    runner_.on_line([this](const LogLine& line) {
        buffer_.clear();
        buffer_ += '[';
        buffer_ += stamp(line.start);
        buffer_ += "] ";
        buffer_ += printable(line.text);
        buffer_ += '\n';
        log_.append(buffer_);
    });
    runner_.on_sample([this](sim::Duration t) {
        // Every segment of the trace begins with the header, so the latest two
        // read as one file.
        if (trace_.full() || trace_.size() == 0) {
            // Started by hand so that the header is the first thing in the new segment; left to
            // append(), the switch would still work, but the first sample of a run finds segment 0
            // empty and must not skip it.
            if (trace_.size() != 0) trace_.begin_segment();
            trace_.append(trace_header(runner_.image()));
        }
        buffer_.clear();
        append_trace_rows(buffer_, runner_, t);
        trace_.append(buffer_);
    });
    runner_.board().add_pin_listener([this](const sim::PinEvent& e) { pin_changed(e); });
}

RunFiles::~RunFiles() {
    // The error code overload keeps the destructor from throwing. A download still under way goes
    // on reading, as its open handles outlast the removed names.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void RunFiles::put_record(const ChangeRecord& record) {
    const auto bytes = [](const ChangeRecord& r) {
        return std::string_view(reinterpret_cast<const char*>(&r), sizeof r);
    };
    if (!pins_.full()) {
        pins_.append(bytes(record));
        return;
    }
    // A new segment first says where every pin stands, as a reader that has
    // only this segment needs; in one piece, so it cannot be split.
    pins_.begin_segment();
    std::string block;
    // The restated levels carry the board's present time. With three pins known, the block is
    // three level records and the new one, 96 bytes in a single append.
    const std::int64_t now = runner_.board().now().count();
    for (std::uint32_t i = 0; i < pin_names_.size(); ++i)
        block += bytes({now, 0, i, kPin, static_cast<std::uint8_t>(levels_[i]), {}});
    block += bytes(record);
    pins_.append(block);
}

void RunFiles::pin_changed(const sim::PinEvent& event) {
    // A pin gets the next free index at its first change and keeps it, so records already on disk
    // stay valid as names are added.
    const auto [it, added] =
        pin_index_.try_emplace(event.pin.name(), static_cast<std::uint32_t>(pin_names_.size()));
    if (added) {
        pin_names_.push_back(it->first);
        levels_.push_back('z');
    }
    const char level = level_char(event.level);
    // Written before levels_ is updated: if this record opens a new segment, the block in front of
    // it must state the level before the change. A pin seen for the first time stands there as
    // 'z'.
    put_record({event.time.count(), 0, it->second, kPin, static_cast<std::uint8_t>(level), {}});
    levels_[it->second] = level;
}

void RunFiles::byte_sent(const sim::SerialByte& byte) {
    serial_sent_ = true;
    put_record({byte.start.count(), byte.end.count(), 0, kByte, byte.value, {}});
}

RunFiles::Snapshot RunFiles::snapshot() {
    Snapshot s{serial_.view(), log_.view(),  trace_.view(),        pins_.view(),
               pin_names_,     serial_sent_, runner_.image().name, {}};
    // Looked at after the views are taken, because their flush can itself be what fails. The first
    // file with an error gives the reason.
    for (const SegmentedFile* f : {&serial_, &log_, &trace_, &pins_})
        if (s.error.empty()) s.error = f->error();
    return s;
}

// ---- VcdPieces --------------------------------------------------------------

namespace {

// The records of one kind from a view, in order.
class RecordStream {
public:
    RecordStream(const SegmentedFile::View& view, std::uint8_t kind) : view_(view), kind_(kind) {
        // The view is held by reference and has to outlive the stream.
        offset_ = view_.begin();
    }
    // Returns the next record of this kind without taking it, skipping the other kind, or null at
    // the end. The pointer is good until a later peek() refills the buffer, and pop() may only
    // follow a peek() that found something.
    const ChangeRecord* peek() {
        while (true) {
            if (at_ == buffer_.size()) {
                if (offset_ >= view_.end()) return nullptr;
                std::string bytes = view_.read(offset_, 2048 * sizeof(ChangeRecord));
                const std::size_t whole = bytes.size() / sizeof(ChangeRecord);
                if (whole == 0) return nullptr;
                buffer_.resize(whole);
                std::memcpy(buffer_.data(), bytes.data(), whole * sizeof(ChangeRecord));
                // Only whole records count as read, so a short read that ends inside one leaves
                // the offset on a record's border.
                offset_ += whole * sizeof(ChangeRecord);
                at_ = 0;
            }
            if (buffer_[at_].kind == kind_) return &buffer_[at_];
            ++at_;
        }
    }
    void pop() { ++at_; }

private:
    const SegmentedFile::View& view_;
    std::uint8_t kind_;
    std::uint64_t offset_;
    std::vector<ChangeRecord> buffer_;
    std::size_t at_ = 0;
};

struct Change {
    long long time;
    std::size_t var;
    char value;
};

}  // namespace

struct VcdPieces::State {
    // Must stay ahead of the two streams: members are initialised in this order, and both streams
    // refer to snapshot.pins.
    RunFiles::Snapshot snapshot;
    RecordStream pins{snapshot.pins, kPin};
    RecordStream bytes{snapshot.pins, kByte};
    std::vector<std::string> ids;
    std::vector<char> current;
    // An index no variable can have, so without serial traffic nothing is marked as the serial
    // line.
    std::size_t serial_var = ~std::size_t{0};
    bool header_done = false;
    long long written_time = 0;
    // The serial line's changes of the byte being written out, earliest first.
    std::vector<Change> bits;
    std::size_t next_bit = 0;

    explicit State(RunFiles::Snapshot s) : snapshot(std::move(s)) {}

    // Expands a byte into ten equal bits once the previous byte's are used up: a low start bit,
    // eight data bits with the lowest first, a high stop bit. A byte 0x41 from 0 to 1000 gives
    // steps of 100 and the levels 0, 1 0 0 0 0 0 1 0, 1.
    std::optional<long long> next_bit_time() {
        if (next_bit == bits.size()) {
            const ChangeRecord* r = bytes.peek();
            if (r == nullptr) return std::nullopt;
            const sim::Duration start(r->first);
            const auto bit = (sim::Duration(r->second) - start) / 10;
            bits.clear();
            next_bit = 0;
            for (int i = 0; i < 10; ++i) {
                const bool high = i == 0   ? false
                                  : i == 9 ? true
                                           : ((r->value >> (i - 1)) & 1u) != 0;
                bits.push_back({vcd_time(start + bit * i), serial_var, high ? '1' : '0'});
            }
            bytes.pop();
        }
        return bits[next_bit].time;
    }
};

VcdPieces::VcdPieces(RunFiles::Snapshot snapshot)
    : state_(std::make_unique<State>(std::move(snapshot))) {}

VcdPieces::~VcdPieces() = default;

// Merges two streams by time, since a byte is recorded at its end but its bits reach back to its
// start, before pin changes already on file. State carries over between calls, and a group of
// changes at one time is never split between pieces.
std::string VcdPieces::next() {
    State& s = *state_;
    std::string out;
    if (!s.header_done) {
        s.header_done = true;
        std::vector<std::string> names = s.snapshot.pin_names;
        if (s.snapshot.serial_sent) {
            const auto tx = std::find(names.begin(), names.end(), "PA9");
            // If the pin never changed by itself, find() gives the end, and the distance to it is
            // just the index the name gets when it is appended on the next line.
            s.serial_var = static_cast<std::size_t>(tx - names.begin());
            if (tx == names.end()) names.emplace_back("PA9");
        }
        for (std::size_t i = 0; i < names.size(); ++i) s.ids.push_back(identifier(i));
        out += "$date\n  (virtual time of the board; no wall-clock date)\n$end\n";
        out += "$version\n  cellkeeper-sim\n$end\n";
        out += "$timescale 1ns $end\n";
        out += "$scope module " + s.snapshot.top + " $end\n";
        if (!names.empty()) {
            out += "$scope module gpio $end\n";
            for (std::size_t i = 0; i < names.size(); ++i)
                out += "$var wire 1 " + s.ids[i] + " " + names[i] + " $end\n";
            out += "$upscope $end\n";
        }
        out += "$upscope $end\n$enddefinitions $end\n";
        out += "#0\n$dumpvars\n";
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A serial line idles at mark: a decoder needs that level first.
            s.current.push_back(i == s.serial_var ? '1' : 'z');
            out += s.current[i] + s.ids[i] + "\n";
        }
        out += "$end\n";
    }
    std::vector<Change> group;
    while (out.size() < kPieceBytes) {
        const ChangeRecord* pin = s.pins.peek();
        const std::optional<long long> bit = s.next_bit_time();
        if (pin == nullptr && !bit) break;
        const long long pin_time = pin ? vcd_time(sim::Duration(pin->first)) : 0;
        const long long t = pin && bit ? std::min(pin_time, *bit) : pin ? pin_time : *bit;
        // At one time the pins' changes come before the serial line's, and only
        // the last value of each counts.
        group.clear();
        while ((pin = s.pins.peek()) != nullptr && vcd_time(sim::Duration(pin->first)) == t) {
            group.push_back({t, pin->pin, static_cast<char>(pin->value)});
            s.pins.pop();
        }
        while (s.next_bit_time() == t) group.push_back(s.bits[s.next_bit++]);
        // Brings the changes of one variable together; being stable, it leaves them in order of
        // arrival, so the last of a run is the final value.
        std::stable_sort(group.begin(), group.end(),
                         [](const Change& a, const Change& b) { return a.var < b.var; });
        bool header = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (i + 1 < group.size() && group[i + 1].var == group[i].var) continue;
            const Change& c = group[i];
            // Drops what changes nothing, such as the levels restated at the start of a segment,
            // or a pin that went up and back down within one time.
            if (s.current[c.var] == c.value) continue;
            s.current[c.var] = c.value;
            // The time is written just before the first change that survives, so no empty time
            // steps appear. written_time begins at 0 because the header has already written "#0".
            if (!header && t != s.written_time) {
                // In steps: GCC 12 at -O3 takes "#" + to_string(t) for an overlapping copy.
                out += '#';
                out += std::to_string(t);
                out += '\n';
                s.written_time = t;
            }
            header = true;
            out += c.value + s.ids[c.var] + "\n";
        }
    }
    return out;
}

}  // namespace simtool
