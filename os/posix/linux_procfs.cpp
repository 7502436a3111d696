// What only Linux tells, through /proc: the running program's own path, and
// a child's CPU time, switches and peak memory.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "os/platform_side.h"

namespace qk::os {
namespace {

std::string processFolder(ProcessHandle process) { return "/proc/" + std::to_string(processIdOf(process)); }

// The folder of the running program, with a trailing separator.
std::string executableDirectory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return "./";
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::string programPath(std::string_view programName) { return executableDirectory() + std::string{programName}; }

namespace {

// A figure of each of the process's threads, read from the file of that
// name in the thread's folder, summed.
template <typename Read>
std::optional<std::int64_t> sumOverThreads(ProcessHandle process, const char* fileName, Read read) {
    const std::string tasks = processFolder(process) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) return std::nullopt;
    std::int64_t total = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        std::FILE* file = std::fopen((tasks + "/" + entry->d_name + "/" + fileName).c_str(), "r");
        if (file == nullptr) continue;
        total += read(file);
        std::fclose(file);
    }
    closedir(directory);
    return total;
}

}  // namespace

// The scheduler's own account, in nanoseconds, summed over the process's
// threads: the tick-based counts are too coarse for a thread that wakes for
// microseconds once a millisecond.
std::optional<std::int64_t> processCpuNanoseconds(ProcessHandle process) {
    return sumOverThreads(process, "schedstat", [](std::FILE* file) {
        long long onCpu = 0;
        return std::fscanf(file, "%lld", &onCpu) == 1 ? onCpu : 0;
    });
}

std::optional<std::int64_t> processInvoluntarySwitches(ProcessHandle process) {
    return sumOverThreads(process, "status", [](std::FILE* file) {
        char line[256];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            long long switches = 0;
            if (std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &switches) == 1) return switches;
        }
        return 0LL;
    });
}

std::optional<std::int64_t> threadInvoluntarySwitches() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
    return usage.ru_nivcsw;
}

std::optional<std::size_t> processPeakMemoryBytes(ProcessHandle process) {
    std::FILE* file = std::fopen((processFolder(process) + "/status").c_str(), "r");
    if (file == nullptr) return std::nullopt;
    char line[256];
    std::optional<std::size_t> peak;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::size_t kilobytes = 0;
        if (std::sscanf(line, "VmHWM: %zu kB", &kilobytes) == 1) {
            peak = kilobytes * 1024;
            break;
        }
    }
    std::fclose(file);
    return peak;
}

}  // namespace qk::os
