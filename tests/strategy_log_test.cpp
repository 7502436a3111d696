// The strategy's log as its writer empties it while other threads of the
// strategy's log on: every line logged is written out, or counted dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/decision_policy.h"
#include "client/strategy_log.h"
#include "os/os.h"
#include "os/platform_side.h"
#include "support/scoped.h"

namespace qk::testing {
namespace {

// Lines of the storm's take at least 14 bytes in a ring of 256 KiB.
constexpr std::uint64_t moreLinesThanTheRingHolds = (std::uint64_t{1} << 18) / 14 + 1;

struct LogRead {
    std::uint64_t written = 0;
    std::uint64_t below = 0;  // of those, the lines numbered below the bound asked
    std::uint64_t dropped = 0;
};

LogRead readStorm(const std::string& path, std::uint64_t bound) {
    std::ifstream file{path};
    LogRead read;
    for (std::string line; std::getline(file, line);) {
        unsigned long long number = 0;
        if (std::sscanf(line.c_str(), "storm %llu", &number) == 1) {
            ++read.written;
            if (number < bound) ++read.below;
        } else if (std::sscanf(line.c_str(), "(%llu lines dropped", &number) == 1) {
            read.dropped += number;
        } else {
            ADD_FAILURE() << "not a line of the storm's: " << line;
        }
    }
    return read;
}

// A thread of the strategy's that logs numbered lines as fast as it can,
// stopped however the test ends.
struct Storm {
    std::atomic<std::uint64_t> logged{0};
    std::atomic<bool> stop{false};
    os::ThreadHandle thread = start(*this);

    Storm() = default;
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;
    ~Storm() {
        if (!started()) return;
        stop.store(true);
        while (!os::threadFinished(thread)) std::this_thread::yield();
        os::closeThread(thread);
    }
    bool started() const { return thread != os::ThreadHandle::invalid; }

    static os::ThreadHandle start(Storm& storm) {
        const os::Result<os::ThreadHandle> started = os::startThread(&Storm::logUntilStopped, &storm);
        return started.ok() ? started.value : os::ThreadHandle::invalid;
    }
    static void logUntilStopped(void* context) {
        auto& storm = *static_cast<Storm*>(context);
        for (std::uint64_t line = 0; !storm.stop.load(std::memory_order_relaxed); ++line) {
            logLine("storm %llu", static_cast<unsigned long long>(line));
            storm.logged.store(line + 1, std::memory_order_release);
        }
    }
};

// The end's write-out (a crash's too, after which the writer goes on) runs
// while a thread logs as fast as it can, the ring full when the write-out
// frees it, so that a line comes at once and carries the drops before it.
// Those drops must still be said by the write-out, and none said twice.
TEST(StrategyLogTest, EachWriteOutOfEveryLineSaysEveryDropOnceWhileAThreadLogsOn) {
    // The rings are the process's: what a test before this one left goes nowhere.
    LogOutput nowhere;
    nowhere.off = true;
    writeOutEveryLine(nowhere);

    const ScopedFile file{"qk-test-storm-" + std::to_string(os::processId()) + ".log"};
    LogOutput output;
    const os::Result<os::FileHandle> opened =
        os::openFileForWriting(std::u16string{file.path().begin(), file.path().end()}, os::FileStart::empty);
    ASSERT_TRUE(opened.ok()) << os::errorText(opened.error);
    output.file = opened.value;
    struct Closed {
        LogOutput& output;
        ~Closed() { os::closeFile(output.file); }
    } closed{output};

    Storm storm;
    ASSERT_TRUE(storm.started());
    const std::atomic<std::uint64_t>& logged = storm.logged;
    // Each write-out comes once the storm has logged more lines than the
    // ring holds since the one before: the ring stands full, with lines
    // dropped that no line written out has counted yet.
    std::uint64_t since = 0;
    const auto overflowed = [&] {
        while (logged.load(std::memory_order_acquire) < since + moreLinesThanTheRingHolds) std::this_thread::yield();
        since = logged.load(std::memory_order_acquire);
        return since;
    };
    for (int round = 0; round < 20; ++round) {
        overflowed();
        writeOutLog(output);
        const std::uint64_t before = overflowed();
        writeOutEveryLine(output);
        const std::uint64_t after = logged.load(std::memory_order_acquire);
        const LogRead read = readStorm(file.path(), before);
        ASSERT_GE(read.below + read.dropped, before)
            << "round " << round << ": " << before - read.below << " lines logged before the write-out are missing, "
            << read.dropped << " said dropped";
        // The storm's one line in flight may be counted before its number is.
        ASSERT_LE(read.written + read.dropped, after + 1)
            << "round " << round << ": " << read.written << " written and " << read.dropped << " said dropped of "
            << after << " logged: drops said twice";
        ASSERT_GT(read.dropped, 0U) << "the ring never overflowed";
    }
}

}  // namespace
}  // namespace qk::testing
