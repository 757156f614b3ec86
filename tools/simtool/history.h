// What a run showed, kept for the pages that draw it afterwards or from a distance:
// every distinct frame of the display with the times it appeared, both bays'
// voltage and current at each trace sample. The live page (serve) and the report
// page (report.html) are drawn from it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runner.h"

namespace simtool {

struct PlotPoint {
    double t;  // virtual seconds
    float volts[2];
    float milliamps[2];
    bool occupied[2];
};

struct FrameAt {
    sim::Duration t;  // the frame was complete, as the run's screens/ files are named
    std::size_t picture;
};

class RunHistory {
public:
    explicit RunHistory(Runner& runner, std::size_t most_points = kMostPoints,
                        std::size_t most_frames = kMostFrames);
    RunHistory(const RunHistory&) = delete;
    RunHistory& operator=(const RunHistory&) = delete;

    // Every trace sample, until a run has so many that every other one goes
    // (and from then on every second sample is kept, and so on): a plot never
    // needs more, and a run of days stays within some 30 MB.
    const std::vector<PlotPoint>& points() const { return points_; }
    // Counts the times the points were thinned.
    std::uint64_t thinned() const { return thinned_; }
    static constexpr std::size_t kMostPoints = std::size_t{1} << 20;
    // The latest frames: a run of days keeps the last most_frames or so (a
    // screen with a clock on it is a new frame every second).
    const std::vector<FrameAt>& frames() const { return frames_; }
    static constexpr std::size_t kMostFrames = 20'000;
    // Each distinct picture of those frames once: the lit dots of the 84 x 48,
    // row by row, eight to a byte, the leftmost in the top bit.
    const std::vector<std::string>& pictures() const { return pictures_; }
    // The script's events as they happened.
    const std::vector<std::pair<sim::Duration, std::string>>& events() const { return events_; }
    // A frame still settling when the run ended is taken as it stands.
    void finish();

private:
    void sample(sim::Duration t);
    void capture(sim::Duration t);
    void drop_old_frames();

    Runner& runner_;
    std::vector<PlotPoint> points_;
    std::size_t most_points_;
    std::size_t most_frames_;
    std::uint64_t thinned_ = 0;
    std::uint64_t keep_every_ = 1;
    std::uint64_t skipped_ = 0;
    std::vector<FrameAt> frames_;
    std::vector<std::string> pictures_;
    std::unordered_map<std::string, std::size_t> picture_index_;
    std::vector<std::pair<sim::Duration, std::string>> events_;
    sim::Duration changed_at_{};
    bool pending_ = false;
};

// The display as RunHistory keeps it.
std::string display_bits(Runner& runner);

std::string base64(std::string_view bytes);
// A JSON string literal, quotes included; "<" is written "\u003c" so the text
// can stand inside a script element.
std::string json_string(std::string_view text);

}  // namespace simtool
