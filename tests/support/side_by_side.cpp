#include "tests/support/side_by_side.h"

#include <chrono>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#endif

#include "scripted_platform/scripted_platform.h"

namespace qk::testing {

TestThread::TestThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = os::startThread([](void* self) { static_cast<TestThread*>(self)->body_(); }, this).value;
}

void TestThread::join() {
    if (thread_ == os::ThreadHandle::invalid) return;
    os::waitThread(thread_, os::Deadline::never());
    os::closeThread(thread_);
    thread_ = os::ThreadHandle::invalid;
}

#if defined(_WIN32)
BareNameLock::BareNameLock() = default;
BareNameLock::~BareNameLock() = default;
#else
BareNameLock::BareNameLock() {
    const std::string path = "/tmp/qk-" + std::to_string(getuid()) + "-bare-name.lock";
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file_ < 0) return;  // the test then runs unguarded, as before
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (flock(file_, LOCK_EX | LOCK_NB) != 0 && !deadline.passed()) os::sleepMilliseconds(10);
}

BareNameLock::~BareNameLock() {
    if (file_ >= 0) close(file_);  // closing lets the lock go
}
#endif

#if defined(__linux__)
bool aThreadSleepsInAWrite(unsigned long processId) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(processId) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream statFile(task.path() / "stat");
        std::ifstream syscallFile(task.path() / "syscall");
        std::string stat;
        std::getline(statFile, stat);
        long call = -1;
        syscallFile >> call;  // "running" when the thread is on a core: no number
        const std::size_t nameEnd = stat.rfind(')');
        const bool sleeping = nameEnd != std::string::npos && stat.size() > nameEnd + 2 && stat[nameEnd + 2] == 'S';
        if (sleeping && (call == SYS_write || call == SYS_sendto || call == SYS_sendmsg)) return true;
    }
    return false;
}
#endif

}  // namespace qk::testing
