// A strategy that logs, for the tests of logLine: a line for every new
// state, and on two counters of the test's choosing a line longer than a slot
// or a flood of lines far faster than they can be written out, or threads of
// its own that log beside the turn thread. Its commands
// are its own (kind 7), so replaying a recording against it finds them changed.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdint>
#include <cstring>

#include "client/decision_policy.h"
#include "tests/support/logging_policy.h"

namespace qk {
namespace {

void logAsAThreadOfItsOwn(std::intptr_t thread) {
    for (int line = 0; line < testing::linesAThread; ++line)
        logLine("thread %d line %d", static_cast<int>(thread), line);
    logLine("thread %d done", static_cast<int>(thread));
}

#if defined(_WIN32)
DWORD WINAPI loggingThread(void* thread) {
    logAsAThreadOfItsOwn(reinterpret_cast<std::intptr_t>(thread));
    return 0;
}
void startLoggingThreads() {
    for (std::intptr_t thread = 0; thread < testing::loggingThreads; ++thread) {
        if (HANDLE handle = CreateThread(nullptr, 0, loggingThread, reinterpret_cast<void*>(thread), 0, nullptr)) {
            CloseHandle(handle);
        }
    }
}
#else
void* loggingThread(void* thread) {
    logAsAThreadOfItsOwn(reinterpret_cast<std::intptr_t>(thread));
    return nullptr;
}
void startLoggingThreads() {
    for (std::intptr_t thread = 0; thread < testing::loggingThreads; ++thread) {
        pthread_t id;
        if (pthread_create(&id, nullptr, loggingThread, reinterpret_cast<void*>(thread)) == 0) pthread_detach(id);
    }
}
#endif

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    if (snapshot.counter == testing::longLineCounter) {
        char text[testing::longLineLength + 1];
        std::memset(text, 'L', testing::longLineLength);
        text[testing::longLineLength] = '\0';
        logLine("long %s", text);
    } else if (snapshot.counter == testing::threadsCounter) {
        startLoggingThreads();
    } else if (snapshot.counter == testing::floodCounter) {
        for (int line = 0; line < testing::floodLines; ++line) logLine("flood %d", line);
    } else {
        logLine("turn %d", static_cast<int>(snapshot.counter));
    }
    // Unlike any real strategy's, so that a replay against this client differs.
    CommandRecord command{};
    command.kind = 7;
    command.firstReal = snapshot.counter;
    return command;
}

}  // namespace qk
