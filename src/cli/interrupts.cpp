#include "interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstring>

namespace quorbel::cli {

namespace {

constexpr std::array kSignals{SIGINT, SIGTERM};

// What a signal handler may touch: the signal process state the platform
// gives, nothing else.
volatile std::sig_atomic_t g_signal = 0;
char g_removeOnAbort[PATH_MAX] = {};
std::array<struct sigaction, kSignals.size()> g_previous{};

void onSignal(int signal) {
    if (g_signal == 0) {
        g_signal = signal;
        return;
    }
    // The second: the user wants out now. unlink and sigaction are
    // async-signal-safe; the signal, blocked while this runs, ends the
    // process as soon as it returns.
    if (g_removeOnAbort[0] != '\0') ::unlink(g_removeOnAbort);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// Changes what a second signal removes with both signals held off, so that
// the handler never sees half a name.
void setRemoveOnAbort(const std::string& path) {
    sigset_t held;
    sigset_t before;
    ::sigemptyset(&held);
    for (const int signal : kSignals) ::sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &before);
    if (path.size() < sizeof g_removeOnAbort) {
        std::memcpy(g_removeOnAbort, path.c_str(), path.size() + 1);
    } else {
        g_removeOnAbort[0] = '\0';
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

InterruptHandlers::InterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) ::sigaddset(&action.sa_mask, signal);
    // Interrupted system calls resume: the run notices the request between
    // flash commands, never inside a USB transfer.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

InterruptHandlers::~InterruptHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

int interruptSignal() { return g_signal; }

RemoveOnAbort::RemoveOnAbort(const std::string& path) { setRemoveOnAbort(path); }

RemoveOnAbort::~RemoveOnAbort() { setRemoveOnAbort({}); }

}  // namespace quorbel::cli
