// What a test needs to run beside its own threads and beside other test
// runs on the same machine.
#pragma once

#include <functional>

#include "os/os.h"
#include "scripted_platform/scripted_platform.h"

namespace qk::testing {

// Held by a test that opens the one pipe name every client with no (or
// several) arguments opens: on POSIX that name is the user's, shared by every
// test run on the machine, so two runs side by side take turns at it. The
// lock goes with the process, even one that is killed. Under Wine each run
// has its own prefix, and so its own name: nothing to hold.
class BareNameLock {
public:
    BareNameLock();
    ~BareNameLock();
    BareNameLock(const BareNameLock&) = delete;
    BareNameLock& operator=(const BareNameLock&) = delete;

private:
    int file_ = -1;
};

// A second thread of the test's own, started on the same layer the client
// uses (the Windows builds' C++ runtime has no std::thread). Joined when it
// goes out of scope.
class TestThread {
public:
    explicit TestThread(std::function<void()> body);
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    ~TestThread() { join(); }
    void join();

private:
    std::function<void()> body_;
    os::ThreadHandle thread_ = os::ThreadHandle::invalid;
};

#if defined(__linux__)
// True when a thread of the process sleeps inside a write to a file, a pipe
// or a socket, as the system itself tells it: how a test sees a writer held
// by an output nobody reads, whatever the output's size or the machine's load.
bool aThreadSleepsInAWrite(unsigned long processId);
#endif

// True when a thread of the process is suspended, as the system itself
// tells it: how a test sees that a client obeyed 'S' (its turn thread
// frozen), rather than guessing from a quiet spell, which a busy machine
// gives a running client too.
bool aThreadIsSuspended(unsigned long processId);

// How many threads the process has, as the system tells it: how a test sees
// that a thread has ended without anything of the process saying so.
int threadCountOf(unsigned long processId);

// Serves turns until a thread of the client is suspended, within the hang
// bound, then takes what it sent before it froze. False when none was seen
// suspended or the stream broke.
bool serveUntilSuspended(ScriptedPlatform& platform, std::int32_t& counter);

}  // namespace qk::testing
