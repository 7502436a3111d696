// Crashes of the turn thread on POSIX: a handler for the signals a crash
// raises, run on a stack of its own so that a stack overflow can be handled
// too. Once the client's handler has returned, the signal's default action
// is put back and the signal raised again, so the process ends exactly as it
// would have without the handler.
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "os/os.h"

namespace qk::os {
namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// A signal handler takes no argument to carry these in; each thread has its own.
thread_local CrashHandler watchingHandler = nullptr;
thread_local void* watchingContext = nullptr;

void endAsIfUnwatched(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Held until the handler returns, then delivered with the default action.
    raise(signal);
}

void onCrashSignal(int signal) {
    const int savedErrno = errno;
    const CrashHandler handler = watchingHandler;
    watchingHandler = nullptr;  // a crash inside the handler goes straight on
    if (handler != nullptr) handler({CrashSource::signal, static_cast<std::uint32_t>(signal)}, watchingContext);
    endAsIfUnwatched(signal);
    errno = savedErrno;
}

Error installCrashHandlers() {
    static const Error installed = [] {
        struct sigaction action {};
        action.sa_handler = onCrashSignal;
        action.sa_flags = SA_ONSTACK;
        // Every signal held meanwhile: a suspension must not park a thread
        // that is reporting its crash, which would hold up its end.
        sigfillset(&action.sa_mask);
        for (const int signal : crashSignals) {
            if (sigaction(signal, &action, nullptr) != 0) return Error{errno};
        }
        return Error{};
    }();
    return installed;
}

// A spare stack the thread already has (a sanitizer's runtime gives each
// thread one, and takes it back itself when the thread ends) is kept.
Error useSpareStack(std::span<std::byte> spareStack) {
    constexpr std::size_t enough = 32 * 1024;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return Error{errno};
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= enough) return {};
    stack_t stack{};
    stack.ss_sp = spareStack.data();
    stack.ss_size = spareStack.size();
    if (sigaltstack(&stack, nullptr) != 0) return Error{errno};
    return {};
}

}  // namespace

Error watchCrashesOfThisThread(CrashHandler handler, void* context, std::span<std::byte> spareStack) {
    if (const Error error = useSpareStack(spareStack)) return error;
    if (const Error error = installCrashHandlers()) return error;
    watchingContext = context;
    watchingHandler = handler;
    return {};
}

}  // namespace qk::os
