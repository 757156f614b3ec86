/*
 * Installs one handler for three signals; it stores the signal's number in a sig_atomic_t, which
 * stop_signal reads back and nothing here resets.
 */
#include "stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace simtool {

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int signal) { g_signal = signal; }

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int stop_signal() { return g_signal; }

}  // namespace simtool
