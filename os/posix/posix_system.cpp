// Sleeping, standard error and error texts on POSIX.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "os/layer_error_words.h"
#include "os/os.h"

namespace qk::os {
namespace {

// Either form of strerror_r: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* describedBy(const char* text, const char*) { return text; }
[[maybe_unused]] const char* describedBy(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}

}  // namespace

void sleepMilliseconds(unsigned milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t unixSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec};
}

// Standard error may be a pipe nobody reads any more; writing to it must fail
// quietly, not end the process by SIGPIPE with a status other than the one
// the program returns.
// A flag that needs no initialiser, not a function's static with its guard:
// the call is safe while the turn thread is frozen. Doing it twice is harmless.
void writeStandardError(std::span<const std::byte> bytes) {
    static constinit std::atomic<bool> brokenPipesIgnored{false};
    if (!brokenPipesIgnored.load(std::memory_order_acquire)) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGPIPE, &ignore, nullptr) == 0) brokenPipesIgnored.store(true, std::memory_order_release);
    }
    while (!bytes.empty()) {
        const ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void endProcess(int status) { _exit(status); }

std::size_t describeError(Error error, std::span<char> text) {
    if (text.empty()) return 0;
    char buffer[256] = "";
    const char* words = layerErrorWords(error.code);
    if (words == nullptr) words = describedBy(strerror_r(error.code, buffer, sizeof buffer), buffer);
    const std::size_t length = std::min(std::strlen(words), text.size() - 1);
    std::memcpy(text.data(), words, length);
    text[length] = '\0';
    return length;
}

std::string errorText(Error error) {
    char text[256];
    return {text, describeError(error, text)};
}

}  // namespace qk::os
