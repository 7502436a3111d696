// A strategy that keeps a pause out, for the tests of a pause that cannot
// be taken at once. On the state QK_TEST_UNPAUSABLE_AT (3 unless it says)
// it does what QK_TEST_UNPAUSABLE names, once it has logged it: on POSIX
// "masked" (blocks every signal on the turn thread, logs "signals blocked",
// and returns, its signals still blocked, once the file QK_TEST_RELEASE
// exists) and "masked for good" (the same, and never returns); on every
// system "ends its thread" (logs "ending its thread" and ends the turn
// thread from inside its call, as pthread_exit or ExitThread do). Otherwise
// it plays, with a line a state.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>

#include "client/decision_policy.h"

namespace qk {
namespace {

struct Plan {
    const char* how = nullptr;
    long at = 3;
    const char* release = nullptr;
};

Plan planFromEnvironment() {
    Plan plan;
    plan.how = std::getenv("QK_TEST_UNPAUSABLE");
    if (const char* at = std::getenv("QK_TEST_UNPAUSABLE_AT")) plan.at = std::strtol(at, nullptr, 10);
    plan.release = std::getenv("QK_TEST_RELEASE");
    return plan;
}

#if !defined(_WIN32)
void blockEverySignal() {
    sigset_t every;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, nullptr);
    logLine("signals blocked");
}

// A millisecond's sleep between looks: the strategy's own wait, which no
// signal can cut short now.
void waitForTheFile(const char* path) {
    while (path == nullptr || access(path, F_OK) != 0) {
        const timespec aMillisecond{0, 1'000'000};
        nanosleep(&aMillisecond, nullptr);
    }
}
#endif

[[noreturn]] void endThisThread() {
    logLine("ending its thread");
#if defined(_WIN32)
    ExitThread(0);
#else
    pthread_exit(nullptr);
#endif
}

void keepThePauseOut(const Plan& plan) {
    if (std::strcmp(plan.how, "ends its thread") == 0) endThisThread();
#if !defined(_WIN32)
    if (std::strcmp(plan.how, "masked") == 0) {
        blockEverySignal();
        waitForTheFile(plan.release);
    } else if (std::strcmp(plan.how, "masked for good") == 0) {
        blockEverySignal();
        waitForTheFile(nullptr);
    }
#endif
}

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    static const Plan plan = planFromEnvironment();
    if (plan.how != nullptr && snapshot.counter == plan.at) keepThePauseOut(plan);
    logLine("turn %d", static_cast<int>(snapshot.counter));
    CommandRecord command{};
    command.kind = 1;
    return command;
}

}  // namespace qk
