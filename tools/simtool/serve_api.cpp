// What the page and scripts read: the page's own files, the state, the time,
// the screen, the log and the event stream the page follows.
#include <algorithm>
#include <cstdio>

#include "duration.h"
#include "history.h"
#include "serve_server.h"
#include "web_assets.h"

namespace simtool {

namespace {

using namespace std::chrono_literals;

// Each page's event stream holds one of the server's threads for as long as
// the page is open.
constexpr int kMaxStreams = 4;
// The most of the log one request reads: a script reads on from where it ended.
constexpr std::size_t kLogPiece = 1u << 20;

}  // namespace

void Server::add_page_routes() {
    // The handler outlives this call, so it copies name; type may stay a bare pointer because the
    // callers pass string literals, which last as long as the program. The content is looked up at
    // each request.
    const auto asset = [this](const std::string& path, const std::string& name, const char* type) {
        get(path, [name, type](const httplib::Request&, httplib::Response& res) {
            const auto content = web_asset(name);
            res.set_content(content.data(), content.size(), type);
        });
    };
    asset("/", "index.html", "text/html; charset=utf-8");
    asset("/page.js", "page.js", "text/javascript; charset=utf-8");
    asset("/lcd.js", "lcd.js", "text/javascript; charset=utf-8");
    asset("/style.css", "style.css", "text/css; charset=utf-8");
}

// These handlers run on the server's threads. What changes as the board runs is fetched through
// session_.call, and the reply is then sent from the value it returned.
void Server::add_api_routes() {
    get("/api/state", guarded([this](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {});
            res.set_content(session_.call([this] { return session_.state_json(); }),
                            "application/json");
        }));
    get("/api/time", guarded([this](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {});
            // The clock is read once, so that time_s and stamp in the reply name the same moment
            // even while the board runs on.
            const sim::Duration t = session_.call([this] { return session_.runner().now(); });
            char text[40];
            std::snprintf(text, sizeof text, "%.6f", sim::seconds(t));
            res.set_content(
                "{\"time_s\":" + std::string(text) + ",\"stamp\":" + json_string(stamp(t)) + "}",
                "application/json");
        }));
    // Both screen routes must call this before they touch image().display. They check their
    // parameters first, so a bad scale gets 400 even from an image without a display.
    const auto display_or_refuse = [this] {
        if (!session_.runner().image().has_display())
            throw Refusal{404,
                          "the " + session_.runner().image().name + " image drives no display"};
    };
    get("/api/screen.txt",
        guarded([this, display_or_refuse](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {});
            display_or_refuse();
            res.set_content(session_.call([this] {
                return session_.runner().image().display->text(session_.runner().board());
            }),
                            "text/plain; charset=utf-8");
        }));
    get("/api/screen.png",
        guarded([this, display_or_refuse](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {"scale"});
            const double asked = p.number("scale", 1, 16, 4);
            const int scale = static_cast<int>(asked);
            // The cast cuts off the fraction, so comparing back finds it: 2.5 becomes 2 and is
            // refused, while 4.0 passes as 4.
            if (asked != scale)
                throw Refusal{400, "scale=" + p.text("scale") + ": a whole number, 1 to 16"};
            display_or_refuse();
            // The lambda returns by value, so the picture is copied before the board's thread
            // moves on. Handing out a reference into a cache such as ScreenPngCache would not do:
            // a later picture may clear it while this one is being sent.
            const auto png = session_.call([this, scale] {
                return session_.runner().image().display->png(session_.runner().board(), scale);
            });
            res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
        }));
    // The log from a byte offset: at most a megabyte a request, X-Log-End says
    // where it stopped. A session of weeks keeps the latest part of its log.
    get("/api/log", guarded([this](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {"from"});
            const std::string from_text = p.text("from", "0");
            // std::stoull alone would take leading blanks, a minus sign or trailing text. With
            // digits only, and 15 of them at most, the value always fits 64 bits and the
            // conversion cannot throw.
            if (from_text.empty() || from_text.size() > 15 ||
                !std::all_of(from_text.begin(), from_text.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                throw Refusal{400, "from=" + from_text + ": a byte offset, 0 or more"};
            const std::uint64_t from = std::stoull(from_text);
            // One snapshot serves both range checks and the read, so the bounds tested are those
            // of the log that is read.
            const auto log = session_.call([this] { return session_.files().snapshot().log; });
            // An offset equal to the end is let through: a script that has caught up asks again
            // from there and must not be refused.
            if (from > log.end())
                throw Refusal{416, "from=" + std::to_string(from) + ": the log holds only " +
                                       std::to_string(log.end()) + " bytes"};
            if (from < log.begin())
                throw Refusal{416, "from=" + std::to_string(from) + ": the log before byte " +
                                       std::to_string(log.begin()) +
                                       " is gone (a long session keeps its latest part)"};
            const std::string text = log.read(from, kLogPiece);
            // Counted from the bytes really returned, not from the end of the log: from=100 with
            // 50 bytes read gives 150, which is the next from to ask for.
            res.set_header("X-Log-End", std::to_string(from + text.size()));
            res.set_content(text, "text/plain; charset=utf-8");
        }));
    get("/api/events", guarded([this](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {});
            // The place is taken before the limit is tested. With four streams open a fifth makes
            // the count 5, gives its place back and gets 503. Each place must be returned exactly
            // once: here on refusal, otherwise in the callback at the end of this route.
            if (++streams_ > kMaxStreams) {
                --streams_;
                res.set_header("Retry-After", "5");
                refuse(res, 503,
                       "too many pages open on this server (" + std::to_string(kMaxStreams) +
                           " at most): close one, this page tries again by itself");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            // The server calls the provider again and again after this handler has returned, so
            // what it remembers between calls lives in shared pointers. Each stream has its own
            // cursor and follows the session independently.
            auto cursor = std::make_shared<ServeSession::Cursor>();
            auto started = std::make_shared<bool>(false);
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, cursor, started](std::size_t, httplib::DataSink& sink) {
                    std::string message;
                    if (!*started) {
                        *started = true;
                        message = session_.first_message(*cursor);
                    } else {
                        message = session_.next_message(*cursor, 1000ms);
                        // Asked after next_message returns, so an open page notices a stop at the
                        // end of that call. Calling done ends the response properly; a message
                        // fetched in the same call is dropped.
                        if (session_.stopping()) {
                            sink.done();
                            return true;
                        }
                        // A comment line now and then finds a page that went away.
                        if (message.empty()) message = ": still here\n\n";
                    }
                    // A failed write returns false, which makes httplib drop the stream and run
                    // the callback below, freeing the place.
                    return sink.write(message.data(), message.size());
                },
                [this](bool) { --streams_; });
        }));
}

}  // namespace simtool
