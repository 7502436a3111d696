// A strategy that crashes, for the tests of what a crash leaves behind. It
// logs a line for every new state, and on the state QK_TEST_CRASH_AT names it
// crashes the way QK_TEST_CRASH names: "access" (an invalid memory access),
// "divide" (an integer division by zero), "throw" (an uncaught C++
// exception), "range" (an uncaught one that `.at()` throws inside the C++
// runtime), "abort", "overflow" (a stack overflow), "pure" (a call of a
// pure virtual function), "thread" (an invalid access on a thread of its
// own, which the turn thread waits for), on Windows "parameter" (an invalid
// parameter to the C runtime), "noncanonical" (an access through a pointer
// no 64-bit processor maps, whose address the system does not give),
// "several" (the turn thread and QK_TEST_THREADS threads of its own, 3
// unless it says, each an invalid access at once); on Linux "vanishing" (an
// access to a page that a thread of its own opens once the turn thread is
// handling its crash, so that the access, done again, goes through: the
// strategy logs "played on after its crash" and plays on) and "again" (an
// invalid access, and once it is being handled a thread of its own sends
// the turn thread SIGFPE, as a second crash of the same thread inside its
// handling); after logging as many lines as QK_TEST_FLOOD says ("flood
// N"). Or it ends the process itself with status 7, the way a strategy
// that gives up does: "exit" (std::exit), "exit-thread" (std::exit on a
// thread of its own, which the turn thread waits for), and where the C
// runtime has it "quick-exit" (std::quick_exit). Without them it plays as a
// mended strategy would, with the sample's commands.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "client/decision_policy.h"

namespace qk {

// Calls its pure virtual function while it is being made, as a base's
// constructor can by mistake; through a function the compiler may not look
// into, and of a type others may derive from, so that the call goes
// through the object's table as a team's would.
struct Shape {
    Shape();
    virtual ~Shape() = default;
    virtual int area() = 0;
};
// NOLINTNEXTLINE(clang-analyzer-cplusplus.PureVirtualCall): the crash this strategy is for
__attribute__((noipa)) int areaOf(Shape* shape) { return shape->area(); }
Shape::Shape() { areaOf(this); }
struct Square : Shape {
    int area() override { return 1; }
};

namespace {

struct CrashPlan {
    const char* how = nullptr;
    long at = -1;
    bool allocates = false;  // QK_TEST_ALLOCATE: each state allocates and frees, so a pause can freeze it there
    long floodLines = 0;
    long threads = 3;  // QK_TEST_THREADS: how many threads of its own crash beside the turn thread
};

CrashPlan planFromEnvironment() {
    CrashPlan plan;
    plan.how = std::getenv("QK_TEST_CRASH");
    plan.allocates = std::getenv("QK_TEST_ALLOCATE") != nullptr;
    if (const char* at = std::getenv("QK_TEST_CRASH_AT")) plan.at = std::strtol(at, nullptr, 10);
    if (const char* lines = std::getenv("QK_TEST_FLOOD")) plan.floodLines = std::strtol(lines, nullptr, 10);
    if (const char* threads = std::getenv("QK_TEST_THREADS")) plan.threads = std::strtol(threads, nullptr, 10);
    return plan;
}

// The status a strategy that ends the process itself ends it with.
constexpr int endedItselfStatus = 7;

volatile int zero = 0;
volatile int allocatedSink = 0;
volatile int numerator = 12345;   // not 1, whose division the compiler turns into a comparison
int* volatile nowhere = nullptr;  // mapped nowhere, on every system

// Each frame keeps a buffer the compiler cannot drop, so the recursion
// really uses up the stack; the bound is never reached.
int deeper(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == zero - 1) return frame[0];
    return deeper(depth + 1) + frame[0];
}

volatile int shapes = 0;

__attribute__((no_sanitize("undefined"))) void touchNowhere() { *nowhere = 1; }

// Through an address with its top bit set, which no process maps: on
// x86-64 a general protection fault rather than a page fault.
__attribute__((no_sanitize("undefined", "address"))) void touchNonCanonical() {
    *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(1) << (sizeof(std::uintptr_t) * 8 - 1)) = 1;
}

// The threads of "several" crash together once all of them stand ready.
std::atomic<long> readyToCrash{0};
long crashingTogether = 0;

void crashWithTheOthers() {
    readyToCrash.fetch_add(1);
    while (readyToCrash.load() < crashingTogether) {
    }
    touchNowhere();
}

void exitOnItsOwn() { std::exit(endedItselfStatus); }

#if defined(_WIN32)
DWORD WINAPI crashOnItsOwnThread(void*) {
    touchNowhere();
    return 0;
}
DWORD WINAPI exitOnItsOwnThread(void*) {
    exitOnItsOwn();
    return 0;
}
DWORD WINAPI crashTogether(void*) {
    crashWithTheOthers();
    return 0;
}
void startCrashingThread() { CreateThread(nullptr, 0, crashTogether, nullptr, 0, nullptr); }
void onAnotherThread(LPTHREAD_START_ROUTINE body) {
    if (HANDLE thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr)) WaitForSingleObject(thread, INFINITE);
}
void crashAnotherThread() { onAnotherThread(crashOnItsOwnThread); }
void exitAnotherThread() { onAnotherThread(exitOnItsOwnThread); }
#else
void* crashOnItsOwnThread(void*) {
    touchNowhere();
    return nullptr;
}
void* exitOnItsOwnThread(void*) {
    exitOnItsOwn();
    return nullptr;
}
void* crashTogether(void*) {
    crashWithTheOthers();
    return nullptr;
}
void startCrashingThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, crashTogether, nullptr) == 0) pthread_detach(thread);
}

// Whether the thread blocks any signal: the crash handler holds every other
// signal, where the turn thread otherwise holds none. It holds them all for
// a moment inside pthread_create too, which is how the turn thread starts
// the thread that looks: only once that has returned does a blocked signal
// tell of the crash.
bool blocksSignals(long thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", thread);
    FILE* status = std::fopen(path, "r");
    if (status == nullptr) return false;
    char line[256];
    bool blocks = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "SigBlk:", 7) == 0) blocks = std::strtoull(line + 7, nullptr, 16) != 0;
    }
    std::fclose(status);
    return blocks;
}

struct TurnThread {
    long id;
    pthread_t handle;
};
TurnThread turnThread{};
std::atomic<bool> aboutToFault{false};  // the turn thread has started the thread that looks
void* page = nullptr;                   // the page "vanishing" touches

void awaitTheTurnThreadsFault() {
    while (!aboutToFault.load(std::memory_order_acquire) || !blocksSignals(turnThread.id)) sched_yield();
}

// Once the turn thread handles its crash: opens the page it touched.
void* openThePage(void*) {
    awaitTheTurnThreadsFault();
    mprotect(page, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
    return nullptr;
}

// Once the turn thread handles its crash: a second one on it, from within.
void* crashItAgain(void*) {
    awaitTheTurnThreadsFault();
    pthread_kill(turnThread.handle, SIGFPE);
    return nullptr;
}

void onTheTurnThreadsCrash(void* (*then)(void*)) {
    turnThread = {static_cast<long>(syscall(SYS_gettid)), pthread_self()};
    pthread_t helper;
    if (pthread_create(&helper, nullptr, then, nullptr) == 0) pthread_detach(helper);
    aboutToFault.store(true, std::memory_order_release);
}

__attribute__((no_sanitize("undefined", "address", "thread"))) void touchThePage() {
    *static_cast<volatile int*>(page) = 1;
}

void onAnotherThread(void* (*body)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) == 0) pthread_join(thread, nullptr);
}
void crashAnotherThread() { onAnotherThread(crashOnItsOwnThread); }
void exitAnotherThread() { onAnotherThread(exitOnItsOwnThread); }
#endif

// Not instrumented: a sanitizer would report the fault before it happens,
// where a team's build would crash.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void crash(const char* how, long threads) {
    if (std::strcmp(how, "access") == 0) touchNowhere();
    if (std::strcmp(how, "pure") == 0) {
        Square square;
        shapes = square.area();
    }
    if (std::strcmp(how, "thread") == 0) crashAnotherThread();
    if (std::strcmp(how, "exit") == 0) exitOnItsOwn();
    if (std::strcmp(how, "exit-thread") == 0) exitAnotherThread();
#if !defined(__MINGW32__) || defined(_UCRT)
    if (std::strcmp(how, "quick-exit") == 0) std::quick_exit(endedItselfStatus);
#endif
#if defined(_WIN32)
    if (std::strcmp(how, "parameter") == 0) _itoa_s(1, nullptr, 0, 10);
#endif
    if (std::strcmp(how, "divide") == 0) zero = numerator / zero;
    if (std::strcmp(how, "throw") == 0) throw std::runtime_error("the strategy gave up");
    if (std::strcmp(how, "range") == 0) zero = std::vector<int>(3).at(static_cast<std::size_t>(numerator));
    if (std::strcmp(how, "overflow") == 0) zero = deeper(0);
    if (std::strcmp(how, "noncanonical") == 0) touchNonCanonical();
    if (std::strcmp(how, "several") == 0) {
        crashingTogether = threads + 1;
        for (long thread = 0; thread < threads; ++thread) startCrashingThread();
        crashWithTheOthers();
    }
#if !defined(_WIN32)
    if (std::strcmp(how, "again") == 0) {
        onTheTurnThreadsCrash(crashItAgain);
        touchNowhere();
    }
#endif
    std::abort();
}

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    static const CrashPlan plan = planFromEnvironment();
    logLine("turn %d", static_cast<int>(snapshot.counter));
    if (plan.allocates) {
        std::vector<int> scratch(1000 + snapshot.counter % 100, snapshot.counter);
        allocatedSink = scratch.back();
    }
    if (plan.how != nullptr && snapshot.counter == plan.at) {
        for (long line = 0; line < plan.floodLines; ++line) logLine("flood %ld", line);
#if !defined(_WIN32)
        if (std::strcmp(plan.how, "vanishing") == 0) {
            page = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            onTheTurnThreadsCrash(openThePage);
            touchThePage();
            logLine("played on after its crash");
            CommandRecord command{};
            command.kind = 1;
            return command;
        }
#endif
        crash(plan.how, plan.threads);
    }
    CommandRecord command{};
    command.kind = 1;
    return command;
}

}  // namespace qk
