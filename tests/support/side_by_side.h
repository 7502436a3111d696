// What a test needs to run beside its own threads and beside other test
// runs on the same machine.
#pragma once

#include <functional>

#include "os/os.h"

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

}  // namespace qk::testing
