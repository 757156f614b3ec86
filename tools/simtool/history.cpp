/*
 * Records a run while it advances, through callbacks on the runner and the display. A display
 * change just notes its time; the next sample that finds the display quiet for the settle time
 * reads the pixels and files them as a frame. Samples also yield the plot points, thinned by
 * halves so that memory stays bounded, and frames are bounded by dropping the oldest in batches.
 * finish() has to follow the run, or a last frame still settling is lost. The text helpers encode
 * bytes and strings for embedding in a page.
 */
#include "history.h"

#include <algorithm>
#include <cstdio>

#include "board_view.h"
#include "duration.h"

namespace simtool {

namespace {

// As the recorder decides when a frame is complete: the image draws a whole
// screen within one pass of its 45 ms task, in well under this.
constexpr sim::Duration kScreenSettle = std::chrono::milliseconds(2);

constexpr int kWidth = ImageProfile::Display::kWidth;
constexpr int kHeight = ImageProfile::Display::kHeight;

// The words after the event's own description in the history, joined by the constructor's event
// callback. An empty pin in a noise action stands for every input.
std::string what_it_does(const Action& a) {
    char volts[32];
    std::snprintf(volts, sizeof volts, "%.3f V", a.volts);
    switch (a.kind) {
        case ActionKind::Tap: return "tap " + std::string(sim::key_name(a.key));
        case ActionKind::Press: return "press " + std::string(sim::key_name(a.key));
        case ActionKind::Hold: return "hold " + std::string(sim::key_name(a.key));
        case ActionKind::Release: return "release " + std::string(sim::key_name(a.key));
        case ActionKind::ReleaseAll: return "release every key";
        case ActionKind::ReleaseVoltage: return a.pin + " let go";
        case ActionKind::Noise:
            return "noise on " + (a.pin.empty() ? std::string("every input") : a.pin);
        case ActionKind::Note: return a.note;
        case ActionKind::Insert: return "a cell into bay " + std::to_string(a.bay);
        case ActionKind::Remove: return "the cell out of bay " + std::to_string(a.bay);
        case ActionKind::SetVoltage: return a.pin + " held at " + volts;
        case ActionKind::Reset: return "a reset of the chip";
        case ActionKind::PowerCycle: return "the supply off for " + stamp(a.length);
        case ActionKind::End: return "the end";
    }
    return "";
}

}  // namespace

// Packs the pixels without padding between rows: 84 x 48 / 8 = 504 bytes. As 84 is no multiple of
// 8, a row may start inside a byte: x = 0, y = 1 is bit 84, so byte 10 and mask 0x80 >> 4 = 0x08.
// The image must have a display; the callers here test for it first.
std::string display_bits(Runner& runner) {
    const auto& display = *runner.image().display;
    std::string bits(kWidth * kHeight / 8, '\0');
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (!display.lit(runner.board(), x, y)) continue;
            const int i = y * kWidth + x;
            bits[static_cast<std::size_t>(i / 8)] =
                static_cast<char>(bits[static_cast<std::size_t>(i / 8)] | 0x80 >> (i % 8));
        }
    }
    return bits;
}

// The limit on points is rounded up to an even number of at least 2, which the thinning in
// sample() relies on: 5 becomes 6. The callbacks hold `this`, so the history must stay alive for
// as long as the runner or the display may call them.
RunHistory::RunHistory(Runner& runner, std::size_t most_points, std::size_t most_frames)
    : runner_(runner),
      most_points_(std::max<std::size_t>(2, most_points + most_points % 2)),
      most_frames_(std::max<std::size_t>(1, most_frames)) {
    runner_.on_sample([this](sim::Duration t) { sample(t); });
    runner_.on_event([this](const Event& event, sim::Duration t) {
        events_.emplace_back(t, event.describe() + ": " + what_it_does(event.action));
    });
    if (runner_.image().has_display()) {
        runner_.image().display->on_change(runner_.board(), [this] {
            changed_at_ = runner_.board().now();
            pending_ = true;
        });
    }
}

// Settled frames are looked for at every sample, before the thinning can skip it, so a longer plot
// spacing does not delay them.
void RunHistory::sample(sim::Duration t) {
    // The frame is read now but dated at the last change: nothing has changed since, so the pixels
    // are those of that moment.
    if (pending_ && t - changed_at_ >= kScreenSettle) capture(changed_at_);
    if (++skipped_ < keep_every_) return;
    skipped_ = 0;
    PlotPoint p{sim::seconds(t), {}, {}, {}};
    for (int bay = 0; bay < 2; ++bay) {
        const BayReading r = read_bay(runner_.board(), bay);
        p.volts[bay] = static_cast<float>(r.volts);
        p.milliamps[bay] = static_cast<float>(r.milliamps);
        p.occupied[bay] = r.occupied;
    }
    points_.push_back(p);
    if (points_.size() < most_points_) return;
    // Keeps the even indices. With a limit of 4, samples 0 1 2 3 leave 0 and 2; skipped_ becomes 1
    // and keep_every_ 2, so sample 4 is the next one kept and the spacing stays even.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
    points_.resize(kept);
    // The last sample was an odd one and went: the next one kept is a step of
    // the old spacing on.
    skipped_ = keep_every_;
    keep_every_ *= 2;
    ++thinned_;
}

// Files the display as it stands under time t. A picture seen before is reused by its index, and
// one equal to the latest frame adds nothing, as when a change was undone before it settled.
void RunHistory::capture(sim::Duration t) {
    pending_ = false;
    std::string bits = display_bits(runner_);
    // The map copies `bits` as its key, so the string can still be moved into pictures_ below;
    // both must number the pictures alike.
    auto [it, added] = picture_index_.try_emplace(bits, pictures_.size());
    if (added) pictures_.push_back(std::move(bits));
    if (!frames_.empty() && frames_.back().picture == it->second) return;
    frames_.push_back({t, it->second});
    // Waiting for twice the limit spreads the cost of the clean-up: with 20,000 it runs at 40,000
    // frames and leaves 20,000. It comes last because it replaces the map that `it` points into.
    if (frames_.size() >= 2 * most_frames_) drop_old_frames();
}

void RunHistory::drop_old_frames() {
    frames_.erase(frames_.begin(), frames_.end() - static_cast<std::ptrdiff_t>(most_frames_));
    // Only the pictures the kept frames show stay, numbered in their order.
    std::vector<std::string> pictures;
    std::unordered_map<std::string, std::size_t> index;
    // The top value marks a picture without a new number yet. Kept frames showing pictures 7, 3, 7
    // become 0, 1, 0.
    std::vector<std::size_t> renumbered(pictures_.size(), ~std::size_t{0});
    for (auto& frame : frames_) {
        std::size_t& to = renumbered[frame.picture];
        if (to == ~std::size_t{0}) {
            to = pictures.size();
            // The key is copied here before the next line moves the string away; swapped, the
            // index would hold an emptied string.
            index.emplace(pictures_[frame.picture], to);
            pictures.push_back(std::move(pictures_[frame.picture]));
        }
        frame.picture = to;
    }
    pictures_ = std::move(pictures);
    picture_index_ = std::move(index);
}

void RunHistory::finish() {
    if (!runner_.image().has_display()) return;
    if (pending_) capture(changed_at_);
    // A run that never drew still shows its blank glass.
    if (frames_.empty()) capture(runner_.now());
}

// Three bytes make 24 bits and four digits; a short last group is filled with zero bits and marked
// with "=". The single byte 0x4D gives 0x4D0000, digits 19 and 16, so "TQ==". Empty input gives an
// empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        out.push_back(kDigits[v >> 18 & 63]);
        out.push_back(kDigits[v >> 12 & 63]);
        out.push_back(n > 1 ? kDigits[v >> 6 & 63] : '=');
        out.push_back(n > 2 ? kDigits[v & 63] : '=');
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c == '<') {
            out += "\\u003c";
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Only whole UTF-8 sequences pass; a stray byte would make the
            // document invalid, so it stands as U+FFFD.
            const int length = (c & 0xE0) == 0xC0   ? 2
                               : (c & 0xF0) == 0xE0 ? 3
                               : (c & 0xF8) == 0xF0 ? 4
                                                    : 0;
            bool whole = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
            for (int k = 1; whole && k < length; ++k)
                whole = (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) &
                         0xC0) == 0x80;
            if (whole) {
                out.append(text.substr(i, static_cast<std::size_t>(length)));
                // The loop's own ++i takes the last byte of the sequence.
                i += static_cast<std::size_t>(length) - 1;
            } else {
                // One byte is replaced at a time: a three-byte character cut after its second byte
                // gives two U+FFFD.
                out += "\\ufffd";
            }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace simtool
