// PNG encoding for the many screenshots of a run. A run of an hour writes
// thousands of frames, so each is drawn as a palette image straight from the
// LCD at one pixel per dot, scaled here by whole rows, and compressed for speed
// in one pass: the picture is the one sim::render_lcd draws, at a fraction of
// the cost.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pcd8544.h"

namespace simtool {

std::vector<std::uint8_t> screen_png(const sim::Pcd8544& lcd, int scale);

}  // namespace simtool

namespace simtool {

// A run shows the same few screens again and again (a charge screen whose
// numbers come and go): each distinct picture is encoded once.
class ScreenPngCache {
public:
    const std::vector<std::uint8_t>& png(const sim::Pcd8544& lcd, int scale);

private:
    std::unordered_map<std::string, std::vector<std::uint8_t>> pictures_;
    static constexpr std::size_t kLimit = 50'000;  // some 50 MB at most
};

}  // namespace simtool
