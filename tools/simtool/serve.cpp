// The HTTP side of the live page. cpp-httplib (Debian's libcpp-httplib-dev) is
// the server: a thread pool behind a blocking socket loop, routes as lambdas, a
// chunked response for the event stream; it is all a local tool needs, with no
// event loop of its own to fit around the board's thread (as Boost.Beast would
// ask) and a C++ interface (where civetweb has C callbacks).
#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "duration.h"
#include "serve_server.h"

namespace simtool {

Server::Server(Runner& runner, const ServeOptions& options)
    : session_(runner, options.speed), hosts_(options.listen, options.allow_hosts) {
    cells_ = {runner.scenario().cells[0].value_or(sim::CellParams{}),
              runner.scenario().cells[1].value_or(sim::CellParams{})};
    add_guards();
    add_page_routes();
    add_api_routes();
    add_action_routes();
    add_download_routes();
}

void Server::get(const std::string& path, httplib::Server::Handler handler) {
    methods_[path] = "GET, HEAD";
    http_.Get(path, std::move(handler));
}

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

}  // namespace simtool
