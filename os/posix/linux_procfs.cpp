// What only Linux tells, through /proc: the running program's own path, and
// a child's CPU time, switches, peak memory and where its threads stand.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>

#include "os/platform_side.h"
#include "os/posix/posix_block.h"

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

namespace {

const char* systemCallName(long call) {
    switch (call) {
        case SYS_read: return "read";
        case SYS_write: return "write";
        case SYS_pread64: return "pread";
        case SYS_recvfrom: return "recvfrom";
        case SYS_sendto: return "sendto";
        case SYS_futex: return "futex";
        case SYS_ppoll: return "ppoll";
        case SYS_clock_nanosleep: return "clock_nanosleep";
#if defined(SYS_poll)
        case SYS_poll: return "poll";
#endif
#if defined(SYS_nanosleep)
        case SYS_nanosleep: return "nanosleep";
#endif
        default: return nullptr;
    }
}

std::string firstLineOf(const std::string& path) {
    std::ifstream file{path};
    std::string line;
    std::getline(file, line);
    return line;
}

// "S, in recvfrom (unix_stream_read_generic)": the state the scheduler
// gives (R running, S asleep, D asleep and deaf to signals, T stopped, Z
// ended), the system call it stands in, and where in the kernel it waits.
std::string whereTheThreadStands(const std::string& task) {
    const std::string stat = firstLineOf(task + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    std::string text = nameEnd != std::string::npos && stat.size() > nameEnd + 2 ? stat.substr(nameEnd + 2, 1) : "?";
    const std::string call = firstLineOf(task + "/syscall");
    char* end = nullptr;
    const long number = std::strtol(call.c_str(), &end, 10);
    if (call.starts_with("running")) {
        text += ", on a core";
    } else if (end != call.c_str() && number >= 0) {
        const char* name = systemCallName(number);
        text += ", in " + (name != nullptr ? std::string{name} : "system call " + std::to_string(number));
    } else if (end != call.c_str()) {
        text += ", in no system call";
    }
    const std::string waits = firstLineOf(task + "/wchan");
    if (!waits.empty() && waits != "0") text += " (" + waits + ")";
    return text;
}

// Whether one of the process's descriptors is the block's own object.
std::optional<bool> holdsTheObject(const std::string& folder, int descriptor) {
    struct stat ours {};
    if (descriptor < 0 || fstat(descriptor, &ours) != 0) return std::nullopt;
    DIR* directory = opendir((folder + "/fd").c_str());
    if (directory == nullptr) return std::nullopt;
    bool holds = false;
    while (const dirent* entry = readdir(directory)) {
        struct stat theirs {};
        if (entry->d_name[0] == '.' || stat((folder + "/fd/" + entry->d_name).c_str(), &theirs) != 0) continue;
        holds = holds || (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino);
    }
    closedir(directory);
    return holds;
}

}  // namespace

std::string whereTheProcessStands(ProcessHandle process, BlockHandle block) {
    const std::string folder = processFolder(process);
    const std::string first = std::to_string(processIdOf(process));
    std::string text = "process " + first + ", thread by thread:\n";
    DIR* directory = opendir((folder + "/task").c_str());
    if (directory == nullptr) return text + "  (its threads cannot be read)\n";
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const std::string thread = entry->d_name;
        text += "  " + thread + (thread == first ? " (the first)" : "") + ": " +
                whereTheThreadStands(folder + "/task/" + thread) + "\n";
    }
    closedir(directory);
    if (block != BlockHandle::invalid) {
        const auto* posixBlock = reinterpret_cast<const posix::PosixBlock*>(static_cast<std::intptr_t>(block));
        const std::optional<bool> holds = holdsTheObject(folder, posixBlock->descriptor);
        if (holds) {
            text += *holds ? "  it holds this side's block\n"
                           : "  it does not hold this side's block: it opened another object of its name, or none\n";
        }
    }
    return text;
}

}  // namespace qk::os
