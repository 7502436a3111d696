// A strategy written as teams write them, for the tests of the client's end:
// a global history that grows every turn, and work that allocates on every
// turn, so that a pause most likely freezes it inside the allocator and the
// history's destructor would free into what the frozen thread holds. On the
// state QK_TEST_STUCK_AT it gets stuck the way QK_TEST_STUCK names, for
// good, after logging where: "loop" (a search that never ends, "stuck in a
// loop") or "initialiser" (inside a static initialiser, "stuck in an
// initialiser"). Before main, a global table is made as a team's
// precomputed one is: with QK_TEST_STUCK "before-main" its making never ends
// ("stuck in a static initialiser"), and with "before-main-until" it ends
// once the file QK_TEST_RELEASE names exists ("waiting in a static
// initialiser", then "static initialiser done"); with "before-main-exit" it
// gives up, after logging as many lines as QK_TEST_FLOOD says ("flood N"),
// ending the process with status 7 ("giving up in a static initialiser"),
// and so with "before-main-quick-exit", through quick_exit where the C
// runtime has it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/decision_policy.h"

namespace qk {
namespace {

struct StuckPlan {
    const char* how = nullptr;
    long at = -1;
};

StuckPlan planFromEnvironment() {
    StuckPlan plan;
    plan.how = std::getenv("QK_TEST_STUCK");
    if (const char* at = std::getenv("QK_TEST_STUCK_AT")) plan.at = std::strtol(at, nullptr, 10);
    return plan;
}

// Globals with destructors that free, as a team's strategy has them.
std::vector<std::vector<std::int32_t>> history;
std::map<std::int32_t, std::string> notes;
volatile std::int64_t sink = 0;

[[noreturn]] void loopForEver() {
    for (;;) sink = sink + 1;
}

int tableNeverBuilt() {
    logLine("stuck in an initialiser");
    loopForEver();
}

bool exists(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

struct TableMadeBeforeMain {
    TableMadeBeforeMain() {
        const char* how = std::getenv("QK_TEST_STUCK");
        if (how == nullptr) return;
        if (std::strcmp(how, "before-main") == 0) {
            logLine("stuck in a static initialiser");
            loopForEver();
        }
        const bool quick = std::strcmp(how, "before-main-quick-exit") == 0;
        if (quick || std::strcmp(how, "before-main-exit") == 0) {
            const char* lines = std::getenv("QK_TEST_FLOOD");
            const long floodLines = lines != nullptr ? std::strtol(lines, nullptr, 10) : 0;
            for (long line = 0; line < floodLines; ++line) logLine("flood %ld", line);
            logLine("giving up in a static initialiser");
#if !defined(__MINGW32__) || defined(_UCRT)
            if (quick) std::quick_exit(7);
#endif
            std::exit(7);
        }
        const char* release = std::getenv("QK_TEST_RELEASE");
        if (std::strcmp(how, "before-main-until") == 0 && release != nullptr) {
            logLine("waiting in a static initialiser");
            while (!exists(release)) std::this_thread::yield();
            logLine("static initialiser done");
        }
    }
};
const TableMadeBeforeMain tableMadeBeforeMain;

void getStuck(const char* how) {
    if (std::strcmp(how, "loop") == 0) {
        logLine("stuck in a loop");
        loopForEver();
    }
    if (std::strcmp(how, "initialiser") == 0) {
        static const int table = tableNeverBuilt();
        sink = table;
    }
}

// A millisecond or so of allocations and frees, each too large for the
// allocator's per-thread cache, so that each takes the allocator's lock:
// a pause most likely finds the strategy thinking, and often holding it.
void think(const StateSnapshot& snapshot) {
    history.emplace_back(1024 + snapshot.counter % 512, snapshot.counter);
    if (history.size() > 2048) history.erase(history.begin(), history.begin() + 1024);
    for (int round = 0; round < 2000; ++round) {
        std::string scratch(2048 + (round * 37) % 4096, static_cast<char>('a' + round % 26));
        if (round % 100 == 0) notes[round] = scratch;
        sink = sink + static_cast<std::int64_t>(scratch.size());
    }
}

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    static const StuckPlan plan = planFromEnvironment();
    if (plan.how != nullptr && snapshot.counter == plan.at) getStuck(plan.how);
    think(snapshot);
    logLine("turn %d", static_cast<int>(snapshot.counter));
    CommandRecord command{};
    command.kind = 1;
    return command;
}

}  // namespace qk
