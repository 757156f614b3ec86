// The run's files while serve runs: the serial bytes and log, the trace and the
// pins' changes go to files in a directory of the run's own as they happen, so a
// session of weeks keeps none of them in memory. Each file is kept as its latest
// two segments of bounded size, which puts a bound on the disk as well. The
// downloads read them back in pieces on the server's threads, never on the
// board's: a snapshot taken on the board's thread opens the segments, and what
// it opened stays readable whatever the run writes or drops after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"

namespace simtool {

struct RunFileLimits {
    // Bytes a segment takes before the next one begins; two are kept.
    std::uint64_t serial = 4u << 20;
    std::uint64_t log = 16u << 20;
    std::uint64_t trace = 32u << 20;
    std::uint64_t pins = 32u << 20;  // the pins' changes and the serial line's bytes
};

// A file kept as its latest two segments; offsets count from the file's start.
class SegmentedFile {
public:
    struct Piece {
        std::shared_ptr<std::FILE> file;  // opened when the snapshot was taken
        std::uint64_t start;              // of the segment, in the whole file
        std::uint64_t length;
    };
    // What a snapshot can read: the older segment (if any), then the current one.
    struct View {
        std::vector<Piece> pieces;
        std::uint64_t begin() const { return pieces.empty() ? 0 : pieces.front().start; }
        std::uint64_t end() const {
            return pieces.empty() ? 0 : pieces.back().start + pieces.back().length;
        }
        // Up to `most` bytes from the whole file's `offset` (within [begin, end)).
        std::string read(std::uint64_t offset, std::size_t most) const;
    };

    SegmentedFile(std::filesystem::path dir, std::string name, std::uint64_t limit);
    SegmentedFile(const SegmentedFile&) = delete;
    SegmentedFile& operator=(const SegmentedFile&) = delete;

    // A write that fails (a full disk) ends the file's writing, said by
    // error(): the run goes on, it never throws on the board's thread.
    void append(std::string_view bytes);
    const std::string& error() const { return error_; }
    // True when the next append begins a segment (a writer that needs a
    // segment to stand alone writes what it needs first).
    bool full() const { return written_ >= limit_; }
    void begin_segment();
    std::uint64_t size() const { return base_ + written_; }
    // Flushes and opens both segments for reading.
    View view();

private:
    std::filesystem::path path(std::uint64_t generation) const;

    std::filesystem::path dir_;
    std::string name_;
    std::uint64_t limit_;
    std::uint64_t generation_ = 0;
    std::uint64_t base_ = 0;  // where the current segment starts
    std::uint64_t written_ = 0;
    std::uint64_t older_base_ = 0;
    bool has_older_ = false;
    std::string error_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{nullptr, &std::fclose};
};

// A download made of a text and parts of a file's segments, in order, read a
// piece at a time.
struct FilePieces {
    struct Part {
        SegmentedFile::View view;  // holds the segment open
        std::uint64_t from, to;    // in the whole file
    };
    std::string prefix;
    std::vector<Part> parts;

    std::uint64_t size() const;
    std::string read(std::uint64_t offset, std::size_t most) const;
};
// The file as the snapshot holds it.
FilePieces whole_file(const SegmentedFile::View& view);
// trace.csv: each segment begins with the header, which goes once, first.
FilePieces trace_file(const SegmentedFile::View& view, const std::string& header);

class RunFiles {
public:
    // Creates a directory under $TMPDIR (else /tmp); throws std::runtime_error
    // when it cannot.
    RunFiles(Runner& runner, RunFileLimits limits = {});
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;
    ~RunFiles();  // removes the directory

    // On the board's thread: what a download reads, as it stands now.
    struct Snapshot {
        SegmentedFile::View serial, log, trace, pins;
        std::vector<std::string> pin_names;  // in the order each first changed
        bool serial_sent = false;            // the serial line goes into pins.vcd
        std::string top;                     // the VCD's module name
        std::string error;                   // why a file stopped being written
    };
    Snapshot snapshot();

private:
    void pin_changed(const sim::PinEvent& event);
    void byte_sent(const sim::SerialByte& byte);
    void put_record(const struct ChangeRecord& record);

    Runner& runner_;
    std::filesystem::path dir_;
    SegmentedFile serial_, log_, trace_, pins_;
    std::map<std::string, std::uint32_t> pin_index_;
    std::vector<std::string> pin_names_;
    std::vector<char> levels_;  // by pin index, as a VCD writes them
    bool serial_sent_ = false;
    std::string buffer_;
};

// pins.vcd from a snapshot, a piece at a time: what write_vcd writes from the
// board's own record of the same changes (pins and the serial line). A segment
// that begins later than the run states every pin's level at its start.
class VcdPieces {
public:
    explicit VcdPieces(RunFiles::Snapshot snapshot);
    ~VcdPieces();
    // The next piece of some tens of kilobytes; empty once the file is whole.
    std::string next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace simtool
