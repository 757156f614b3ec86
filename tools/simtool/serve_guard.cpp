// Who may talk to the live page's server, and for how long: the checked
// parameters, the Host and Origin checks, the bounded connections and the
// one-line reason of every refusal.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "serve_server.h"

namespace simtool {

void refuse(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// ---- parameters -------------------------------------------------------------

std::optional<double> strict_number(std::string_view text) {
    // from_chars takes no blanks, no "+" and no "0x"; "inf" and "nan" it takes
    // are not numbers of a field.
    double v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(v))
        return std::nullopt;
    return v;
}

Params::Params(const httplib::Request& req, std::initializer_list<std::string_view> allowed)
    : req_(req) {
    std::set<std::string> seen;
    for (const auto& [name, value] : req.params) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            throw Refusal{400, "unknown parameter \"" + name + "\""};
        if (!seen.insert(name).second) throw Refusal{400, "parameter \"" + name + "\" given twice"};
    }
}

std::string Params::text(const std::string& name) const {
    if (!has(name)) throw Refusal{400, "missing parameter \"" + name + "\""};
    return req_.get_param_value(name);
}

double Params::number(const std::string& name, double low, double high) const {
    const std::string value = text(name);
    const auto v = strict_number(value);
    if (!v)
        throw Refusal{400, name + "=" + value + ": not a number (digits, a point, an exponent)"};
    if (*v < low || *v > high) {
        std::ostringstream why;
        why << name << "=" << value << ": out of range, allowed " << low << " to " << high;
        throw Refusal{400, why.str()};
    }
    return *v;
}

int Params::bay() const {
    const std::string value = text("bay");
    if (value != "0" && value != "1") throw Refusal{400, "bay=" + value + ": use 0 or 1"};
    return value[0] - '0';
}

// ---- Host and Origin --------------------------------------------------------

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The name of a Host (or an Origin's host part) without its port; IPv6 stays
// in its brackets.
std::string name_of(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return lower(close == std::string_view::npos ? host : host.substr(0, close + 1));
    }
    const std::size_t colon = host.find(':');
    return lower(colon == std::string_view::npos ? host : host.substr(0, colon));
}

std::string as_name(const std::string& address) {
    return address.find(':') != std::string::npos && address.front() != '['
               ? "[" + lower(address) + "]"
               : lower(address);
}

}  // namespace

HostCheck::HostCheck(const std::string& listen, const std::vector<std::string>& allowed) {
    names_ = {"localhost", "127.0.0.1", "[::1]"};
    if (listen == "0.0.0.0" || listen == "::" || listen.empty()) {
        // Every address of this machine is one it listens on.
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
                if (a->ifa_addr == nullptr) continue;
                char text[INET6_ADDRSTRLEN] = "";
                if (a->ifa_addr->sa_family == AF_INET) {
                    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr,
                              text, sizeof text);
                } else if (a->ifa_addr->sa_family == AF_INET6) {
                    inet_ntop(AF_INET6,
                              &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                              sizeof text);
                } else {
                    continue;
                }
                names_.insert(as_name(text));
            }
            freeifaddrs(list);
        }
    } else {
        names_.insert(as_name(listen));
    }
    for (const auto& name : allowed) names_.insert(as_name(name_of(name)));
}

bool HostCheck::allowed(std::string_view host_and_port) const {
    return names_.count(name_of(host_and_port)) != 0;
}

std::optional<Refusal> HostCheck::foreign(const httplib::Request& req) const {
    // A name that resolves to this machine (DNS rebinding) would let a page
    // elsewhere read and work the charger: only the names it was given answer.
    if (!req.has_header("Host")) return Refusal{400, "the request names no Host"};
    const std::string host = req.get_header_value("Host");
    if (!allowed(host)) {
        return Refusal{403, "Host " + host +
                                ": not a name of this server (give it with --allow-host to "
                                "let it in)"};
    }
    // A page elsewhere in the same browser could post key presses to it.
    if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + host) {
        return Refusal{403, "a request from " + req.get_header_value("Origin") +
                                ": only this server's own page may change the board"};
    }
    return std::nullopt;
}

// ---- the bounded server -----------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool deadline_passed = false;
// A request the library could not read leaves the connection at an unknown
// place in the client's bytes: it is answered, then closed.
thread_local bool unreadable = false;

int millis_until(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

bool wait_for(int sock, short events, int millis) {
    pollfd p{sock, events, 0};
    return poll(&p, 1, millis) > 0;
}

// A socket stream whose reads of one request share one deadline, however the
// bytes trickle in; the next request (after a response) has one of its own.
class DeadlineStream final : public httplib::Stream {
public:
    explicit DeadlineStream(int sock) : sock_(sock) {
        deadline_passed = false;
        unreadable = false;
    }

    bool is_readable() const override {
        pollfd p{sock_, POLLIN, 0};
        // Rounded up to the next millisecond, so a wait that times out is one
        // that reached the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        const int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready == 0) deadline_passed = true;
        return ready > 0;
    }
    bool is_writable() const override {
        return wait_for(sock_, POLLOUT, static_cast<int>(kWriteTimeout.count()));
    }
    ssize_t read(char* ptr, size_t size) override {
        if (wrote_) {
            deadline_ = Clock::now() + BoundedHttpServer::kRequestDeadline;
            wrote_ = false;
        }
        if (!is_readable()) return -1;
        return recv(sock_, ptr, size, 0);
    }
    ssize_t write(const char* ptr, size_t size) override {
        wrote_ = written_ = true;
        if (!is_writable()) return -1;
        return send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }
    bool written() const { return written_; }

private:
    static constexpr std::chrono::seconds kWriteTimeout{5};

    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        ip.clear();
        port = 0;
        if (get(sock_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int sock_;
    Clock::time_point deadline_ = Clock::now() + BoundedHttpServer::kRequestDeadline;
    bool wrote_ = false;
    bool written_ = false;
};

// A response written straight to the socket, for a connection that never gets
// as far as the library (refused, or silent past its deadline).
void answer_and_close(int sock, int status, const char* title, const std::string& reason) {
    const std::string body = reason + "\n";
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " " + title +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) +
                                 "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
    if (wait_for(sock, POLLOUT, 1000)) send(sock, response.data(), response.size(), MSG_NOSIGNAL);
    // What the client still sends is read and dropped for a moment, so that
    // the close does not reset the connection before it reads the answer.
    shutdown(sock, SHUT_WR);
    char sink[4096];
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    while (wait_for(sock, POLLIN, millis_until(until)) && recv(sock, sink, sizeof sink, 0) > 0) {
    }
    close(sock);
}

std::string peer_of(int sock) {
    std::string ip;
    int port = 0;
    DeadlineStream(sock).get_remote_ip_and_port(ip, port);
    return ip;
}

}  // namespace

bool request_deadline_passed() { return deadline_passed; }

BoundedHttpServer::BoundedHttpServer() {
    new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
}

bool BoundedHttpServer::admit(const std::string& client) {
    std::lock_guard lock(mutex_);
    if (connections_ >= kConnections || per_client_[client] >= kPerClient) return false;
    ++connections_;
    ++per_client_[client];
    return true;
}

void BoundedHttpServer::leave(const std::string& client) {
    std::lock_guard lock(mutex_);
    --connections_;
    if (--per_client_[client] == 0) per_client_.erase(client);
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    const std::string client = peer_of(sock);
    if (!admit(client)) {
        answer_and_close(sock, 503, "Service Unavailable",
                         "too many connections (" + std::to_string(kPerClient) +
                             " from one address, " + std::to_string(kConnections) +
                             " in all, at most): try again shortly");
        return true;
    }
    bool ok = true;
    bool silent = false;
    for (int n = 0; n < kKeepAliveRequests && is_running(); ++n) {
        // The next request of a kept connection: looked for in short waits, so
        // that a stopping server is not held up.
        if (n > 0) {
            const auto until = Clock::now() + kKeepAliveIdle;
            bool ready = false;
            while (!ready && is_running() && Clock::now() < until)
                ready = wait_for(sock, POLLIN, std::min(100, millis_until(until)));
            if (!ready) break;
        }
        DeadlineStream stream(sock);
        bool closed = false;
        ok = process_request(stream, n + 1 == kKeepAliveRequests, closed, {});
        silent = !ok && !stream.written() && request_deadline_passed();
        if (!ok || closed || unreadable) break;
    }
    if (silent) {
        answer_and_close(sock, 408, "Request Timeout",
                         "the request took longer than 5 s to arrive: the server waits no longer");
    } else {
        shutdown(sock, SHUT_RDWR);
        close(sock);
    }
    leave(client);
    return ok;
}

// ---- the checks before every route ------------------------------------------

void Server::add_guards() {
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (const auto r = hosts_.foreign(req)) {
            refuse(res, r->status, r->reason);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Without a length the body would be read until the client closes.
        if (req.method == "POST" && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
            refuse(res, 411,
                   "a POST needs a Content-Length: its parameters in a form body, or "
                   "Content-Length: 0 with them in the query");
            return httplib::Server::HandlerResponse::Handled;
        }
        const auto route = methods_.find(req.path);
        const bool reading = req.method == "GET" || req.method == "HEAD";
        if (route != methods_.end() &&
            (route->second == "POST" ? req.method != "POST" : !reading)) {
            res.set_header("Allow", route->second);
            refuse(res, 405,
                   req.method + " " + req.path + ": use " + route->second +
                       (route->second == "POST" ? " (this changes the board)" : ""));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // What the library refuses by itself comes with its reason too.
    http_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        unreadable = request_deadline_passed() || res.status == 400 || res.status == 413 ||
                     res.status == 414;
        if (request_deadline_passed()) {
            refuse(res, 408,
                   "the request took longer than 5 s to arrive: the server waits no longer");
            return;
        }
        switch (res.status) {
            case 400:
                refuse(res, 400,
                       "the request cannot be read: its line, a header (8 KiB at most) or its "
                       "body (a POST's parameters go in a form body with its Content-Length)");
                break;
            case 404: refuse(res, 404, "no such page: " + req.path); break;
            case 413:
                refuse(res, 413, "the request's body is over 64 KiB, the most it may be");
                break;
            case 414:
                refuse(res, 414, "the request's address is over 8 KiB, the most it may be");
                break;
            default:
                refuse(res, res.status,
                       "the request was refused (HTTP " + std::to_string(res.status) + ")");
        }
    });
    // Anything else a handler throws (the board refusing what it was asked) is
    // the server's fault, said on one line like the rest.
    http_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                refuse(res, 500, e.what());
            } catch (...) {
                refuse(res, 500, "the request failed");
            }
        });
    http_.set_payload_max_length(std::size_t{64} << 10);
    // Not the library's SO_REUSEPORT: a second server on a port in use would
    // share it with the first, each taking some of the page's requests.
    http_.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

}  // namespace simtool
