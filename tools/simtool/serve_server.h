// The live page's server as its modules share it: the refusals every route
// answers with, the checked parameters, and the server whose routes are added by
// serve_api.cpp (what the page reads), serve_actions.cpp (what changes the
// board), serve_downloads.cpp (the run's files) and serve_guard.cpp (who may
// talk to it, and for how long).
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "serve.h"
#include "serve_session.h"

namespace simtool {

// A request that cannot be carried out: its status and the one-line reason.
struct Refusal {
    int status;
    std::string reason;
};

void refuse(httplib::Response& res, int status, const std::string& reason);

// The parameters of a request (query or form body): only those named are
// allowed, each once; numbers are plain decimals (no hex, no blanks).
class Params {
public:
    Params(const httplib::Request& req, std::initializer_list<std::string_view> allowed);
    bool has(const std::string& name) const { return req_.has_param(name); }
    std::string text(const std::string& name) const;
    std::string text(const std::string& name, const std::string& otherwise) const {
        return has(name) ? req_.get_param_value(name) : otherwise;
    }
    double number(const std::string& name, double low, double high) const;
    double number(const std::string& name, double low, double high, double otherwise) const {
        return has(name) ? number(name, low, high) : otherwise;
    }
    int bay() const;

private:
    const httplib::Request& req_;
};

// A decimal number and nothing else ("25", "-1.5", "2e3"); nullopt for
// anything more or less ("0x20", " 25", "25 ", "inf").
std::optional<double> strict_number(std::string_view text);

// Who may reach the server: the Host a request names and the Origin a change
// comes from must be one of the listening addresses, a loopback name, or a name
// given with --allow-host, whatever the address listened on.
class HostCheck {
public:
    HostCheck(const std::string& listen, const std::vector<std::string>& allowed);
    std::optional<Refusal> foreign(const httplib::Request& req) const;
    bool allowed(std::string_view host_and_port) const;

private:
    std::set<std::string> names_;  // lower case, IPv6 in brackets, no port
};

// cpp-httplib's server with bounds on its clients: a deadline for the whole of
// each request (its line, headers and body), so a client that sends a byte now
// and then holds a thread no longer than that; a cap on the connections of each
// client address and on all of them, beyond which a connection is answered 503
// at once. The threads are more than the connections, so a refusal always finds
// one.
class BoundedHttpServer : public httplib::Server {
public:
    static constexpr auto kRequestDeadline = std::chrono::seconds(5);
    static constexpr int kPerClient = 16;
    static constexpr int kConnections = 48;
    static constexpr int kThreads = kConnections + 8;
    static constexpr int kKeepAliveRequests = 100;
    static constexpr auto kKeepAliveIdle = std::chrono::seconds(5);

    BoundedHttpServer();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool admit(const std::string& client);
    void leave(const std::string& client);

    std::mutex mutex_;
    std::map<std::string, int> per_client_;
    int connections_ = 0;
};

// True while the request on this thread was cut short by its deadline (for the
// 408 that answers it).
bool request_deadline_passed();

class Server {
public:
    Server(Runner& runner, const ServeOptions& options);

    BoundedHttpServer& http() { return http_; }
    ServeSession& session() { return session_; }

    // A handler whose refusals become their 4xx.
    template <class F>
    static httplib::Server::Handler guarded(F f) {
        return [f = std::move(f)](const httplib::Request& req, httplib::Response& res) {
            try {
                f(req, res);
            } catch (const Refusal& r) {
                refuse(res, r.status, r.reason);
            }
        };
    }
    // A page to read: GET (and HEAD) only.
    void get(const std::string& path, httplib::Server::Handler handler);
    // An action on the board from a POST: checked, carried out on the board's
    // thread, answered with the state after it.
    template <class F>
    void post(const std::string& path, F action) {
        methods_[path] = "POST";
        http_.Post(path,
                   guarded([this, action](const httplib::Request& req, httplib::Response& res) {
                       auto apply = action(req);  // checks the parameters; throws Refusal
                       const std::string state = session_.call([&]() -> std::string {
                           apply();
                           return session_.state_json();
                       });
                       res.set_content(state, "application/json");
                   }));
    }
    // Refusals that depend on the board, raised on its thread.
    void require_running();

private:
    void add_guards();
    void add_page_routes();
    void add_api_routes();
    void add_action_routes();
    void add_download_routes();

    ServeSession session_;
    BoundedHttpServer http_;
    HostCheck hosts_;
    std::array<sim::CellParams, 2> cells_;
    std::atomic<int> streams_ = 0;
    std::map<std::string, std::string> methods_;  // path: what Allow says
};

}  // namespace simtool
