// A strategy that crashes, for the tests of what a crash leaves behind. It
// logs a line for every new state, and on the state QK_TEST_CRASH_AT names it
// crashes the way QK_TEST_CRASH names: "access" (an invalid memory access),
// "divide" (an integer division by zero), "throw" (an uncaught C++
// exception), "abort", "overflow" (a stack overflow), "pure" (a call of a
// pure virtual function), "thread" (an invalid access on a thread of its
// own, which the turn thread waits for), on Windows "parameter" (an invalid
// parameter to the C runtime), after logging as many lines as
// QK_TEST_FLOOD says ("flood N"). Without them it plays as a mended strategy
// would, with the sample's commands.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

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
};

CrashPlan planFromEnvironment() {
    CrashPlan plan;
    plan.how = std::getenv("QK_TEST_CRASH");
    plan.allocates = std::getenv("QK_TEST_ALLOCATE") != nullptr;
    if (const char* at = std::getenv("QK_TEST_CRASH_AT")) plan.at = std::strtol(at, nullptr, 10);
    if (const char* lines = std::getenv("QK_TEST_FLOOD")) plan.floodLines = std::strtol(lines, nullptr, 10);
    return plan;
}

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

#if defined(_WIN32)
DWORD WINAPI crashOnItsOwnThread(void*) {
    touchNowhere();
    return 0;
}
void crashAnotherThread() {
    if (HANDLE thread = CreateThread(nullptr, 0, crashOnItsOwnThread, nullptr, 0, nullptr)) {
        WaitForSingleObject(thread, INFINITE);
    }
}
#else
void* crashOnItsOwnThread(void*) {
    touchNowhere();
    return nullptr;
}
void crashAnotherThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, crashOnItsOwnThread, nullptr) == 0) pthread_join(thread, nullptr);
}
#endif

// Not instrumented: a sanitizer would report the fault before it happens,
// where a team's build would crash.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void crash(const char* how) {
    if (std::strcmp(how, "access") == 0) touchNowhere();
    if (std::strcmp(how, "pure") == 0) {
        Square square;
        shapes = square.area();
    }
    if (std::strcmp(how, "thread") == 0) crashAnotherThread();
#if defined(_WIN32)
    if (std::strcmp(how, "parameter") == 0) _itoa_s(1, nullptr, 0, 10);
#endif
    if (std::strcmp(how, "divide") == 0) zero = numerator / zero;
    if (std::strcmp(how, "throw") == 0) throw std::runtime_error("the strategy gave up");
    if (std::strcmp(how, "overflow") == 0) zero = deeper(0);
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
        crash(plan.how);
    }
    CommandRecord command{};
    command.kind = 1;
    return command;
}

}  // namespace qk
