// The HTTP side of the live page. cpp-httplib (Debian's libcpp-httplib-dev) is
// the server: a thread pool behind a blocking socket loop, routes as lambdas, a
// chunked response for the event stream; it is all a local tool needs, with no
// event loop of its own to fit around the board's thread (as Boost.Beast would
// ask) and a C++ interface (where civetweb has C callbacks).
#include "serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "board_view.h"
#include "cli.h"
#include "duration.h"
#include "recorder.h"
#include "report.h"
#include "scenario.h"
#include "serve_session.h"
#include "vcd.h"
#include "web_assets.h"

namespace simtool {

namespace {

using namespace std::chrono_literals;

// Each page's event stream holds one of the server's threads for as long as
// the page is open; a few pages leave threads for the requests.
constexpr int kMaxStreams = 4;

// A request that cannot be carried out: its status and the one-line reason.
struct Refusal {
    int status;
    std::string reason;
};

void refuse(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// The parameters of a request (query or form body): only those named are
// allowed, each once.
class Params {
public:
    Params(const httplib::Request& req, std::initializer_list<std::string_view> allowed)
        : req_(req) {
        std::set<std::string> seen;
        for (const auto& [name, value] : req.params) {
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
                throw Refusal{400, "unknown parameter \"" + name + "\""};
            if (!seen.insert(name).second)
                throw Refusal{400, "parameter \"" + name + "\" given twice"};
        }
    }
    bool has(const std::string& name) const { return req_.has_param(name); }
    std::string text(const std::string& name) const {
        if (!has(name)) throw Refusal{400, "missing parameter \"" + name + "\""};
        return req_.get_param_value(name);
    }
    std::string text(const std::string& name, const std::string& otherwise) const {
        return has(name) ? req_.get_param_value(name) : otherwise;
    }
    double number(const std::string& name, double low, double high) const {
        const std::string value = text(name);
        std::size_t used = 0;
        double v = 0;
        try {
            v = std::stod(value, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != value.size() || !std::isfinite(v))
            throw Refusal{400, name + "=" + value + ": not a number"};
        if (v < low || v > high) {
            std::ostringstream why;
            why << name << "=" << value << ": out of range, allowed " << low << " to " << high;
            throw Refusal{400, why.str()};
        }
        return v;
    }
    double number(const std::string& name, double low, double high, double otherwise) const {
        return has(name) ? number(name, low, high) : otherwise;
    }
    int bay() const {
        const std::string value = text("bay");
        if (value != "0" && value != "1") throw Refusal{400, "bay=" + value + ": use 0 or 1"};
        return value[0] - '0';
    }

private:
    const httplib::Request& req_;
};

sim::Key key_of(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (const auto key = sim::key_from_name(upper)) return *key;
    throw Refusal{400, "key=" + name + ": use LEFT, UP, RIGHT, DOWN, ENTER or ESC"};
}

std::string pin_of(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(kAnalogPins.begin(), kAnalogPins.end(), upper) == kAnalogPins.end())
        throw Refusal{400, "pin=" + name + ": use PA2, PA3, PA4, PA5, PB0, PB1, TEMP or VREFINT"};
    return upper;
}

// What the page and a script may send from another origin or under another
// host name: nothing. A page elsewhere in the same browser could otherwise post
// key presses to the charger, and a name that resolves to 127.0.0.1 could read it.
std::optional<Refusal> foreign(const httplib::Request& req, bool loopback) {
    const std::string host = req.get_header_value("Host");
    if (loopback) {
        // The name without its port; "[::1]" stands in brackets with or without one.
        const std::size_t colon = host.rfind(':');
        const bool port = colon != std::string::npos && host.find(']', colon) == std::string::npos;
        const std::string name = port ? host.substr(0, colon) : host;
        if (name != "127.0.0.1" && name != "localhost" && name != "[::1]")
            return Refusal{403, "Host " + host + ": this server answers to 127.0.0.1 only"};
    }
    if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + host) {
        return Refusal{403, "a request from " + req.get_header_value("Origin") +
                                ": only this server's own page may change the board"};
    }
    return std::nullopt;
}

class Server {
public:
    Server(Runner& runner, const ServeOptions& options) : session_(runner, options.speed) {
        loopback_ = options.listen == "127.0.0.1" || options.listen == "localhost" ||
                    options.listen == "::1";
        cells_ = {runner.scenario().cells[0].value_or(sim::CellParams{}),
                  runner.scenario().cells[1].value_or(sim::CellParams{})};
        routes();
    }

    httplib::Server& http() { return http_; }
    ServeSession& session() { return session_; }

private:
    // A handler whose refusals become their 4xx.
    template <class F>
    httplib::Server::Handler guarded(F f) {
        return [f = std::move(f)](const httplib::Request& req, httplib::Response& res) {
            try {
                f(req, res);
            } catch (const Refusal& r) {
                refuse(res, r.status, r.reason);
            }
        };
    }

    // An action on the board from a POST: checked, carried out on the board's
    // thread, answered with the state after it.
    template <class F>
    void post(const std::string& path, F action) {
        http_.Post(path,
                   guarded([this, action](const httplib::Request& req, httplib::Response& res) {
                       auto apply = action(req);  // checks the parameters; throws Refusal
                       const std::string state = session_.call([&]() -> std::string {
                           apply();
                           return session_.state_json();
                       });
                       res.set_content(state, "application/json");
                   }));
        http_.Get(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "POST");
            refuse(res, 405, "this changes the board: use POST");
        });
    }

    // Refusals that depend on the board, raised on its thread.
    void require_running() {
        if (session_.runner().finished())
            throw Refusal{409, "the run is over: " + session_.runner().result().reason};
    }

    void asset(const std::string& path, const std::string& name, const char* type) {
        http_.Get(path, [name, type](const httplib::Request&, httplib::Response& res) {
            const auto content = web_asset(name);
            res.set_content(content.data(), content.size(), type);
        });
    }

    void download(const std::string& name, const char* type, std::function<std::string()> content) {
        http_.Get("/files/" + name, [this, name, type, content](const httplib::Request&,
                                                                httplib::Response& res) {
            res.set_content(session_.call(content), type);
            res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        });
    }

    void routes();

    ServeSession session_;
    httplib::Server http_;
    bool loopback_ = true;
    std::array<sim::CellParams, 2> cells_;
    std::atomic<int> streams_ = 0;
};

void Server::routes() {
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (const auto r = foreign(req, loopback_)) {
            refuse(res, r->status, r->reason);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) refuse(res, 404, "no such page: " + req.path);
    });
    // Anything else a handler throws (the board refusing what it was asked) is
    // the server's fault, said on one line like the rest.
    http_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                refuse(res, 500, e.what());
            } catch (...) {
                refuse(res, 500, "the request failed");
            }
        });
    http_.set_payload_max_length(64 * 1024);
    // Not the library's SO_REUSEPORT: a second server on a port in use would
    // share it with the first, each taking some of the page's requests.
    http_.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    asset("/", "index.html", "text/html; charset=utf-8");
    asset("/page.js", "page.js", "text/javascript; charset=utf-8");
    asset("/lcd.js", "lcd.js", "text/javascript; charset=utf-8");
    asset("/style.css", "style.css", "text/css; charset=utf-8");

    http_.Get("/api/state", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  Params p(req, {});
                  res.set_content(session_.call([this] { return session_.state_json(); }),
                                  "application/json");
              }));
    http_.Get("/api/time", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  Params p(req, {});
                  res.set_content(session_.call([this] {
                      const sim::Duration t = session_.runner().now();
                      char text[40];
                      std::snprintf(text, sizeof text, "%.6f", sim::seconds(t));
                      return "{\"time_s\":" + std::string(text) +
                             ",\"stamp\":" + json_string(stamp(t)) + "}";
                  }),
                                  "application/json");
              }));
    http_.Get(
        "/api/screen.txt", guarded([this](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {});
            if (!session_.runner().image().has_display())
                throw Refusal{404,
                              "the " + session_.runner().image().name + " image drives no display"};
            res.set_content(session_.call([this] {
                return session_.runner().image().display->text(session_.runner().board());
            }),
                            "text/plain; charset=utf-8");
        }));
    http_.Get(
        "/api/screen.png", guarded([this](const httplib::Request& req, httplib::Response& res) {
            Params p(req, {"scale"});
            const int scale = static_cast<int>(p.number("scale", 1, 16, 4));
            if (p.has("scale") && std::stod(p.text("scale")) != scale)
                throw Refusal{400, "scale=" + p.text("scale") + ": a whole number, 1 to 16"};
            if (!session_.runner().image().has_display())
                throw Refusal{404,
                              "the " + session_.runner().image().name + " image drives no display"};
            const auto png = session_.call([this, scale] {
                return session_.runner().image().display->png(session_.runner().board(), scale);
            });
            res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
        }));
    http_.Get("/api/log", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  Params p(req, {"from"});
                  const std::string from_text = p.text("from", "0");
                  if (from_text.empty() || from_text.size() > 15 ||
                      !std::all_of(from_text.begin(), from_text.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }))
                      throw Refusal{400, "from=" + from_text + ": a byte offset, 0 or more"};
                  const std::size_t from = std::stoull(from_text);
                  const auto [text, size] =
                      session_.call([this, from]() -> std::pair<std::string, std::size_t> {
                          const std::string& log = session_.log_text();
                          if (from > log.size())
                              throw Refusal{416, "from=" + std::to_string(from) +
                                                     ": the log holds only " +
                                                     std::to_string(log.size()) + " bytes"};
                          return {log.substr(from), log.size()};
                      });
                  res.set_header("X-Log-End", std::to_string(size));
                  res.set_content(text, "text/plain; charset=utf-8");
              }));
    http_.Get("/api/events", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  Params p(req, {});
                  if (++streams_ > kMaxStreams) {
                      --streams_;
                      refuse(res, 503,
                             "too many pages open on this server (" + std::to_string(kMaxStreams) +
                                 " at most)");
                      return;
                  }
                  res.set_header("Cache-Control", "no-store");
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
                              if (session_.stopping()) {
                                  sink.done();
                                  return true;
                              }
                              // A comment line now and then finds a page that went away.
                              if (message.empty()) message = ": still here\n\n";
                          }
                          return sink.write(message.data(), message.size());
                      },
                      [this](bool) { --streams_; });
              }));

    post("/api/key", [this](const httplib::Request& req) {
        Params p(req, {"key", "action", "ms"});
        const sim::Key key = key_of(p.text("key"));
        const std::string action = p.text("action", "tap");
        if (action != "tap" && action != "press" && action != "release")
            throw Refusal{400, "action=" + action + ": use tap, press or release"};
        if (action != "tap" && p.has("ms")) throw Refusal{400, "ms: only a tap has a length"};
        const double ms = p.number("ms", 10, 10'000, 250);
        return [this, key, action, ms] {
            require_running();
            Action a;
            a.key = key;
            a.kind = action == "tap"     ? ActionKind::Tap
                     : action == "press" ? ActionKind::Press
                                         : ActionKind::Release;
            a.length = sim::Duration(static_cast<std::int64_t>(ms * 1e-3 * sim::kReferenceHz));
            session_.runner().act(a);
        };
    });
    post("/api/cell", [this](const httplib::Request& req) {
        Params p(req,
                 {"bay", "action", "capacity_mAh", "state_of_charge", "internal_resistance_mohm"});
        const int bay = p.bay();
        const std::string action = p.text("action", "insert");
        if (action != "insert" && action != "remove")
            throw Refusal{400, "action=" + action + ": use insert or remove"};
        sim::CellParams cell = cells_[static_cast<std::size_t>(bay)];
        if (action == "remove" && (p.has("capacity_mAh") || p.has("state_of_charge") ||
                                   p.has("internal_resistance_mohm")))
            throw Refusal{400, "a cell taken out has no parameters"};
        cell.capacity_mAh = p.number("capacity_mAh", 1, 100'000, cell.capacity_mAh);
        cell.state_of_charge = p.number("state_of_charge", 0, 2, cell.state_of_charge);
        cell.internal_resistance_ohm =
            p.number("internal_resistance_mohm", 0, 100'000, cell.internal_resistance_ohm * 1000) /
            1000;
        return [this, bay, action, cell] {
            require_running();
            const bool occupied = bay_occupied(session_.runner().board(), bay);
            Action a;
            a.bay = bay;
            a.cell = cell;
            if (action == "insert") {
                if (occupied)
                    throw Refusal{409, "bay " + std::to_string(bay) + " already holds a cell"};
                a.kind = ActionKind::Insert;
            } else {
                if (!occupied) throw Refusal{409, "bay " + std::to_string(bay) + " holds no cell"};
                a.kind = ActionKind::Remove;
            }
            session_.runner().act(a);
        };
    });
    post("/api/input", [this](const httplib::Request& req) {
        Params p(req, {"pin", "volts", "action"});
        const std::string pin = pin_of(p.text("pin"));
        const std::string action = p.text("action", "hold");
        if (action != "hold" && action != "release")
            throw Refusal{400, "action=" + action + ": use hold or release"};
        if (action == "release" && p.has("volts"))
            throw Refusal{400, "volts: a released input takes no voltage"};
        const double volts = action == "hold" ? p.number("volts", 0, 3.3) : 0;
        return [this, pin, action, volts] {
            require_running();
            auto& held = session_.held_inputs();
            std::erase_if(held, [&](const auto& h) { return h.first == pin; });
            if (action == "hold") {
                set_input_voltage(session_.runner().board(), pin, volts);
                held.emplace_back(pin, volts);
            } else {
                release_input(session_.runner().board(), pin);
            }
        };
    });
    post("/api/speed", [this](const httplib::Request& req) {
        Params p(req, {"speed"});
        const std::string text = p.text("speed");
        const auto speed = parse_speed(text);
        if (!speed) throw Refusal{400, "speed=" + text + ": use 1x, 10x, 100x, ... or max"};
        return [this, speed] { session_.set_speed(*speed); };
    });
    post("/api/pause", [this](const httplib::Request& req) {
        Params p(req, {});
        return [this] { session_.set_paused(true); };
    });
    post("/api/resume", [this](const httplib::Request& req) {
        Params p(req, {});
        return [this] { session_.set_paused(false); };
    });
    post("/api/step", [this](const httplib::Request& req) {
        Params p(req, {"for"});
        const std::string text = p.text("for");
        std::string why;
        const auto span = parse_duration(text, &why);
        if (!span) throw Refusal{400, "for=" + text + ": " + why};
        // A step holds the board's thread, and every request with it.
        if (*span > std::chrono::hours(1)) throw Refusal{400, "for=" + text + ": an hour at most"};
        return [this, span] {
            require_running();
            session_.step(*span);
        };
    });

    download("serial.bin", "application/octet-stream", [this] { return session_.serial_bytes(); });
    download("serial.log", "text/plain; charset=utf-8", [this] { return session_.log_text(); });
    download("trace.csv", "text/csv",
             [this] { return trace_header(session_.runner().image()) + session_.trace_rows(); });
    download("pins.vcd", "text/plain", [this] {
        std::ostringstream vcd;
        VcdOptions o;
        o.top = session_.runner().image().name;
        write_vcd(vcd, session_.runner().board(), o);
        return vcd.str();
    });
    download("report.html", "text/html; charset=utf-8", [this] {
        session_.history().finish();
        return report_html(session_.runner(), session_.history(),
                           {{"serial.log", "serial log"},
                            {"serial.bin", "raw serial bytes"},
                            {"trace.csv", "trace of both bays"},
                            {"pins.vcd", "pins (VCD)"}});
    });
    if (session_.runner().image().has_display()) {
        download("screen.png", "image/png", [this] {
            const auto png = session_.runner().image().display->png(
                session_.runner().board(), session_.runner().scenario().screen_scale);
            return std::string(png.begin(), png.end());
        });
        download("screen.txt", "text/plain; charset=utf-8", [this] {
            return session_.runner().image().display->text(session_.runner().board());
        });
    }
}

}  // namespace

namespace {
std::atomic<bool> g_stopping = false;
}  // namespace

bool serve_stopping() { return g_stopping; }

int run_serve(Runner& runner, const ServeOptions& options) {
    // The signals are taken by one thread of their own, which stops the server;
    // every other thread, the server's and the board's, inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Server server(runner, options);
    auto& http = server.http();
    const int port = options.port == 0
                         ? http.bind_to_any_port(options.listen)
                         : (http.bind_to_port(options.listen, options.port) ? options.port : -1);
    if (port < 0) {
        server.session().stop();
        std::fprintf(stderr,
                     "%s-sim: cannot listen on %s port %d (in use, or not an address of "
                     "this machine)\n",
                     runner.image().name.c_str(), options.listen.c_str(), options.port);
        return 2;
    }
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    std::printf("serving http://%s:%d/\n", host.c_str(), port);
    std::fflush(stdout);

    std::thread waiter([&] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        g_stopping = true;
        http.stop();
    });
    http.listen_after_bind();
    // The server stopped by itself (it cannot, short of an error): wake the waiter.
    if (http.is_running()) http.stop();
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    server.session().stop();
    if (!runner.finished()) runner.stop("the server was stopped at " + stamp(runner.now()));
    return runner.result().ok ? 0 : 1;
}

void add_serve_command(CLI::App& app, ServeCommand& command) {
    command.app = app.add_subcommand(
        "serve", "The charger in a browser: a live page of the board and its HTTP API");
    command.app->add_option("scenario", command.scenario,
                            "Scenario for the board, the cells and timed events (optional)");
    command.app
        ->add_option("--speed", command.speed,
                     "Virtual seconds per wall second: 1x, 10x, 100x, ... or max")
        ->capture_default_str();
    command.app->add_option("--port", command.options.port, "TCP port; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    command.app
        ->add_option("--listen", command.options.listen,
                     "Address to listen on; anything but 127.0.0.1 lets other machines "
                     "work the charger")
        ->capture_default_str();
}

int serve_main(const ServeCommand& command, const ImageProfile& image, const std::string& tool,
               const std::string& elf) {
    const auto speed = parse_speed(command.speed);
    if (!speed) {
        std::fprintf(stderr, "%s: --speed %s: use 1x, 10x, 100x or max\n", tool.c_str(),
                     command.speed.c_str());
        return 2;
    }
    const Scenario scenario =
        command.scenario.empty() ? open_ended() : load_scenario(command.scenario);
    Runner runner(scenario, image, elf);
    ServeOptions options = command.options;
    options.speed = *speed;
    if (command.attach_debugger) command.attach_debugger(runner);
    const int status = run_serve(runner, options);
    if (command.end_debugging) command.end_debugging(status);
    if (status != 2) std::printf("%s: %s\n", tool.c_str(), runner.result().reason.c_str());
    return status;
}

}  // namespace simtool
