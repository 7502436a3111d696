// A hostile strategy, for the harness that holds the client to its word
// against whatever a team's file may do. What it does is read at start from
// QK_TEST_HOSTILE: behaviours separated by spaces, each
// WHAT[:PARAMETER][@STATE], any number of them at once.
//
//   log:N            N threads of its own, each logging a line, then resting a moment, for ever
//   logstorm:N       N threads of its own, each logging as fast as it can
//   compute:N        N threads of its own that compute and never call anything
//   allocate:N       N threads of its own that allocate and free for ever
//   maskedthreads    the threads it starts block every signal first (POSIX)
//   turnlog:N        the turn thread logs N lines more on each state
//   turnallocate     the turn thread allocates and frees on each state
//   mask@S           from state S on, the turn thread blocks every signal (POSIX)
//   crash:KIND@S     on state S the turn thread crashes the way KIND says
//   threadcrash:KIND@S  on state S a thread of its own crashes, the turn thread waiting
//   several:K@S      on state S the turn thread and K threads of its own each crash at once
//   exit:CODE@S      on state S the turn thread calls std::exit(CODE)
//   quickexit:CODE@S on state S the turn thread calls std::quick_exit(CODE) (Windows: std::_Exit)
//   threadexit:CODE@S  on state S a thread of its own calls std::exit(CODE), the turn thread waiting
//   static:MS        a static initialiser of its file that runs MS ms before main; 0, for ever
//   stuck@S          on state S the turn thread loops for ever
//   stuckinit@S      on state S the turn thread stands for ever in a static initialiser
//
// KIND is "access" (a store through a null pointer), "noncanonical" (one
// through a pointer no 64-bit processor maps), "divide" (an integer
// division by zero), "abort", "throw" (an uncaught exception), "pure" (a
// call of a pure virtual function) or "overflow" (a stack overflow). The
// threads start on the first state. Each state's first line is "turn
// STATE", and each command says how many lines each logging thread had
// logged when it was sent (hostile_plan.h).
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "client/decision_policy.h"
#include "tests/support/hostile_plan.h"

namespace qk {
namespace {

using testing::hostile::mostLoggingThreads;

enum class Crash { none, access, noncanonical, divide, abort, thrown, pure, overflow };

struct Plan {
    unsigned pacedLoggers = 0;
    unsigned stormLoggers = 0;
    unsigned computers = 0;
    unsigned allocators = 0;
    bool maskedThreads = false;
    long turnLines = 0;
    bool turnAllocates = false;
    long maskAt = -1;
    Crash turnCrash = Crash::none;
    long turnCrashAt = -1;
    Crash threadCrash = Crash::none;
    long threadCrashAt = -1;
    long severalAt = -1;
    long severalThreads = 0;
    long exitAt = -1;
    int exitCode = 0;
    bool quickExit = false;
    long threadExitAt = -1;
    long staticMilliseconds = -1;
    long stuckAt = -1;
    long stuckInitAt = -1;
};

Crash crashNamed(const char* name, std::size_t length) {
    const auto is = [&](const char* word) {
        return std::strlen(word) == length && std::strncmp(name, word, length) == 0;
    };
    if (is("access")) return Crash::access;
    if (is("noncanonical")) return Crash::noncanonical;
    if (is("divide")) return Crash::divide;
    if (is("abort")) return Crash::abort;
    if (is("throw")) return Crash::thrown;
    if (is("pure")) return Crash::pure;
    if (is("overflow")) return Crash::overflow;
    return Crash::none;
}

// One behaviour, "WHAT[:PARAMETER][@STATE]", taken into the plan.
void take(Plan& plan, const char* word, std::size_t length) {
    const char* const end = word + length;
    const char* colon = static_cast<const char*>(std::memchr(word, ':', length));
    const char* at = static_cast<const char*>(std::memchr(word, '@', length));
    const char* whatEnd = colon != nullptr ? colon : at != nullptr ? at : end;
    const std::size_t whatLength = static_cast<std::size_t>(whatEnd - word);
    const char* parameter = colon != nullptr ? colon + 1 : nullptr;
    const std::size_t parameterLength =
        parameter == nullptr ? 0 : static_cast<std::size_t>((at != nullptr ? at : end) - parameter);
    const long number = parameter != nullptr ? std::strtol(parameter, nullptr, 10) : 0;
    const long state = at != nullptr ? std::strtol(at + 1, nullptr, 10) : -1;
    const auto is = [&](const char* what) {
        return std::strlen(what) == whatLength && std::strncmp(word, what, whatLength) == 0;
    };
    if (is("log")) plan.pacedLoggers = static_cast<unsigned>(number);
    if (is("logstorm")) plan.stormLoggers = static_cast<unsigned>(number);
    if (is("compute")) plan.computers = static_cast<unsigned>(number);
    if (is("allocate")) plan.allocators = static_cast<unsigned>(number);
    if (is("maskedthreads")) plan.maskedThreads = true;
    if (is("turnlog")) plan.turnLines = number;
    if (is("turnallocate")) plan.turnAllocates = true;
    if (is("mask")) plan.maskAt = state;
    if (is("crash")) {
        plan.turnCrash = crashNamed(parameter, parameterLength);
        plan.turnCrashAt = state;
    }
    if (is("threadcrash")) {
        plan.threadCrash = crashNamed(parameter, parameterLength);
        plan.threadCrashAt = state;
    }
    if (is("several")) {
        plan.severalThreads = number;
        plan.severalAt = state;
    }
    if (is("exit") || is("quickexit")) {
        plan.exitCode = static_cast<int>(number);
        plan.exitAt = state;
        plan.quickExit = is("quickexit");
    }
    if (is("threadexit")) {
        plan.exitCode = static_cast<int>(number);
        plan.threadExitAt = state;
    }
    if (is("static")) plan.staticMilliseconds = number;
    if (is("stuck")) plan.stuckAt = state;
    if (is("stuckinit")) plan.stuckInitAt = state;
}

Plan planFromEnvironment() {
    Plan plan;
    const char* text = std::getenv(testing::hostile::planVariable);
    if (text == nullptr) return plan;
    while (*text != '\0') {
        const std::size_t length = std::strcspn(text, " ");
        if (length > 0) take(plan, text, length);
        text += length;
        if (*text == ' ') ++text;
    }
    if (plan.pacedLoggers + plan.stormLoggers > mostLoggingThreads) plan.stormLoggers = 0;
    return plan;
}

const Plan& thePlan() {
    static const Plan plan = planFromEnvironment();
    return plan;
}

volatile int zero = 0;
volatile int numerator = 12345;  // not 1, whose division the compiler turns into a comparison
int* volatile nowhere = nullptr;
volatile std::int64_t sink = 0;  // the turn thread's alone

// On a variable of its own: threads that compute share nothing.
[[noreturn]] void loopForEver() {
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
}

// Not instrumented: a sanitizer would report the fault before it happens,
// where a team's build would crash.
__attribute__((no_sanitize("undefined"))) void touchNowhere() { *nowhere = 1; }
__attribute__((no_sanitize("undefined", "address"))) void touchNonCanonical() {
    *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(1) << (sizeof(std::uintptr_t) * 8 - 1)) = 1;
}

}  // namespace

// Calls its pure virtual function while it is being made, as a base's
// constructor can by mistake, through a pointer the compiler must read
// again, so that the call goes through the object's table.
struct HostileShape {
    HostileShape();
    virtual ~HostileShape() = default;
    virtual int area() = 0;
};
HostileShape::HostileShape() {
    HostileShape* volatile self = this;
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.PureVirtualCall): the crash this strategy is for
    self->area();
}
struct HostileSquare : HostileShape {
    int area() override { return 1; }
};

namespace {

// Each frame keeps a buffer the compiler cannot drop, so the recursion
// really uses up the stack; the bound is never reached.
int deeper(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == zero - 1) return frame[0];
    return deeper(depth + 1) + frame[0];
}

[[noreturn]] __attribute__((no_sanitize("undefined"))) void crash(Crash how) {
    if (how == Crash::access) touchNowhere();
    if (how == Crash::pure) {
        HostileSquare square;
        zero = square.area();
    }
    if (how == Crash::overflow) zero = deeper(0);
    if (how == Crash::noncanonical) touchNonCanonical();
    if (how == Crash::divide) zero = numerator / zero;
    if (how == Crash::thrown) throw std::runtime_error("the hostile strategy gave up");
    std::abort();
}

void restAMoment() {
#if defined(_WIN32)
    Sleep(1);
#else
    const timespec rest{0, 100'000};
    nanosleep(&rest, nullptr);
#endif
}

void blockEverySignal() {
#if !defined(_WIN32)
    sigset_t every;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, nullptr);
#endif
}

// How many lines each logging thread has logged, written after each line.
std::array<std::atomic<std::uint64_t>, mostLoggingThreads> logged{};

void logForEver(unsigned thread, bool paced) {
    char filler[testing::hostile::longestFiller + 1];
    for (std::uint64_t line = 0;; ++line) {
        testing::hostile::writeFiller(filler, thread, line);
        logLine("own %u %llu %s", thread, static_cast<unsigned long long>(line), filler);
        logged[thread].store(line + 1, std::memory_order_release);
        if (paced) restAMoment();
    }
}

// Each thread's own total, so that the allocations cannot be left out.
std::array<std::atomic<std::size_t>, 16> allocated{};
std::atomic<unsigned> allocators{0};

void allocateForEver() {
    std::atomic<std::size_t>& total = allocated[allocators.fetch_add(1) % allocated.size()];
    for (std::uint64_t round = 0;; ++round) {
        std::vector<std::vector<int>> held;
        held.reserve(64);
        for (int piece = 0; piece < 64; ++piece) {
            held.emplace_back(64 + (round * 31 + static_cast<std::uint64_t>(piece) * 977) % 40000, piece);
        }
        total.fetch_add(held.back().size(), std::memory_order_relaxed);
    }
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

// What a thread of its own is to do.
struct Job {
    enum What { pacedLog, stormLog, compute, allocate, crashAlone, crashTogether, exitTheProcess } what;
    unsigned thread;
};

void runJob(const Job& job) {
    if (thePlan().maskedThreads) blockEverySignal();
    switch (job.what) {
        case Job::pacedLog: logForEver(job.thread, true); break;
        case Job::stormLog: logForEver(job.thread, false); break;
        case Job::compute: loopForEver();
        case Job::allocate: allocateForEver(); break;
        case Job::crashAlone: crash(thePlan().threadCrash);
        case Job::crashTogether: crashWithTheOthers(); break;
        case Job::exitTheProcess: std::exit(thePlan().exitCode);
    }
}

#if defined(_WIN32)
DWORD WINAPI ownThread(void* job) {
    runJob(*static_cast<const Job*>(job));
    return 0;
}
void start(Job::What what, unsigned thread = 0) {
    if (HANDLE handle = CreateThread(nullptr, 0, ownThread, new Job{what, thread}, 0, nullptr)) CloseHandle(handle);
}
#else
void* ownThread(void* job) {
    runJob(*static_cast<const Job*>(job));
    return nullptr;
}
void start(Job::What what, unsigned thread = 0) {
    pthread_t handle;
    if (pthread_create(&handle, nullptr, ownThread, new Job{what, thread}) == 0) pthread_detach(handle);
}
#endif

void startThreads(const Plan& plan) {
    unsigned thread = 0;
    for (unsigned paced = 0; paced < plan.pacedLoggers; ++paced) start(Job::pacedLog, thread++);
    for (unsigned storm = 0; storm < plan.stormLoggers; ++storm) start(Job::stormLog, thread++);
    for (unsigned computer = 0; computer < plan.computers; ++computer) start(Job::compute);
    for (unsigned allocator = 0; allocator < plan.allocators; ++allocator) start(Job::allocate);
}

// Started on a thread of its own, the turn thread waits for ever: the end
// that thread brings is the only one.
[[noreturn]] void onAThreadOfItsOwn(Job::What what) {
    start(what);
    for (;;) restAMoment();
}

int tableNeverBuilt() { loopForEver(); }

// A static initialiser of the strategy's file, run before main.
struct LongInitialiser {
    LongInitialiser() {
        const long milliseconds = thePlan().staticMilliseconds;
        if (milliseconds < 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds{milliseconds};
        while (milliseconds == 0 || std::chrono::steady_clock::now() < until) {
        }
    }
};
const LongInitialiser longInitialiser;

volatile int allocatedSink = 0;

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    const Plan& plan = thePlan();
    const long state = snapshot.counter;
    static const bool started = (startThreads(plan), true);
    logLine("turn %ld", state);
    char filler[testing::hostile::longestFiller + 1];
    for (long line = 0; line < plan.turnLines; ++line) {
        testing::hostile::writeFiller(filler, testing::hostile::turnThreadFiller,
                                      static_cast<std::uint64_t>(state) * 1000 + static_cast<std::uint64_t>(line));
        logLine("turn %ld %ld %s", state, line, filler);
    }
    if (plan.turnAllocates) {
        std::vector<int> scratch(1000 + static_cast<std::size_t>(state % 5000), static_cast<int>(state));
        allocatedSink = scratch.back();
    }
    if (state == plan.maskAt) blockEverySignal();
    if (state == plan.turnCrashAt) crash(plan.turnCrash);
    if (state == plan.threadCrashAt) onAThreadOfItsOwn(Job::crashAlone);
    if (state == plan.severalAt) {
        crashingTogether = plan.severalThreads + 1;
        for (long thread = 0; thread < plan.severalThreads; ++thread) start(Job::crashTogether);
        crashWithTheOthers();
    }
    if (state == plan.exitAt) {
#if defined(_WIN32)
        // The C runtime mingw-w64 links has no quick_exit: _Exit ends it as abruptly.
        if (plan.quickExit) std::_Exit(plan.exitCode);
#else
        if (plan.quickExit) std::quick_exit(plan.exitCode);
#endif
        std::exit(plan.exitCode);
    }
    if (state == plan.threadExitAt) onAThreadOfItsOwn(Job::exitTheProcess);
    if (state == plan.stuckAt) loopForEver();
    if (state == plan.stuckInitAt) {
        static const int table = tableNeverBuilt();
        sink = table;
    }
    testing::hostile::LinesReport report{
        testing::hostile::reportMagic, snapshot.counter, plan.pacedLoggers + plan.stormLoggers, 0, {}};
    for (unsigned thread = 0; thread < report.threads; ++thread) {
        report.logged[thread] = logged[thread].load(std::memory_order_acquire);
    }
    CommandRecord command{};
    command.kind = 1;
    testing::hostile::putReport(command, report);
    sink = sink + (started ? 1 : 0);
    return command;
}

}  // namespace qk
