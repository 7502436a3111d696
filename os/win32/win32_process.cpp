// Child processes, and what the platform's side asks about this process, on Windows.
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "os/platform_side.h"
#include "os/win32/win32_handles.h"

#include <psapi.h>

namespace qk::os {
namespace {

std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                        nullptr);
    return narrow;
}

// Quoted so that the child's runtime splits the line back into exactly these
// arguments: backslashes count only before a quote.
void appendQuoted(std::wstring& line, std::wstring_view argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += unit;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

HANDLE inheritableErrorFile(const std::string& path) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(wideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The folder of the running program, with a trailing separator.
std::string executableDirectory() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return utf8FromWide(path.substr(0, path.find_last_of(L"\\/") + 1));
}

// One job for every child of this process, closed only by the end of the
// process: the system then ends the children too, so no client outlives the
// platform that started it, paused or not. Without a job (the system
// refused one) children are started all the same.
HANDLE childrenJob() {
    static const HANDLE job = [] {
        const HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created == nullptr) return HANDLE{nullptr};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(created);
            return HANDLE{nullptr};
        }
        return created;
    }();
    return job;
}

// Exit codes with the error severity are NTSTATUS values: the process died of
// an exception rather than returning a status of its own.
bool isExceptionCode(DWORD code) { return (code & 0xF0000000u) == 0xC0000000u; }

// This process's environment as a block CreateProcessW takes, each of
// `added` in place of a variable of its name (the system's names are
// not case-sensitive); empty when nothing is added, so that the child
// inherits the environment as it is.
std::wstring environmentWith(std::span<const std::string> added) {
    if (added.empty()) return {};
    const auto nameOf = [](std::wstring_view entry) {
        std::wstring name{entry.substr(0, entry.find(L'=', 1))};  // "=C:" names start with '='
        for (wchar_t& unit : name) unit = static_cast<wchar_t>(std::towupper(unit));
        return name;
    };
    std::vector<std::wstring> wide;
    for (const std::string& entry : added) wide.push_back(wideFromUtf8(entry));
    std::wstring block;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view variable{entry};
            const bool replaced = std::any_of(
                wide.begin(), wide.end(), [&](const std::wstring& other) { return nameOf(other) == nameOf(variable); });
            if (!replaced) block.append(variable).push_back(L'\0');
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const std::wstring& entry : wide) block.append(entry).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

Result<ProcessHandle> startProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile, std::span<const std::string> environment) {
    const std::wstring programPath = wideFromUtf8(program);
    std::wstring commandLine;
    appendQuoted(commandLine, programPath);
    for (const auto& argument : arguments) appendQuoted(commandLine, win32::wideOf(argument));

    // The child's standard output goes where its standard error goes, never
    // into this program's own output, which carries a summary or JSON.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE errorHandle = INVALID_HANDLE_VALUE;
    if (!errorFile.empty()) {
        errorHandle = inheritableErrorFile(errorFile);
        if (errorHandle == INVALID_HANDLE_VALUE) return {ProcessHandle::invalid, win32::lastError()};
    } else if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &errorHandle,
                                0, TRUE, DUPLICATE_SAME_ACCESS)) {
        errorHandle = INVALID_HANDLE_VALUE;  // no standard error to share: the child inherits as it would
    }
    if (errorHandle != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = errorHandle;
        startup.hStdError = errorHandle;
    }
    // A name with no folder is found by the system's search rules, as a shell
    // would find it; a path is taken as it is.
    const bool search = programPath.find_first_of(L"\\/") == std::wstring::npos;
    PROCESS_INFORMATION process{};
    std::wstring variables = environmentWith(environment);
    // Started suspended, so that it runs no instruction outside the job.
    const BOOL started = CreateProcessW(search ? nullptr : programPath.c_str(), commandLine.data(), nullptr, nullptr,
                                        errorHandle != INVALID_HANDLE_VALUE,
                                        CREATE_SUSPENDED | (variables.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                                        variables.empty() ? nullptr : variables.data(), nullptr, &startup, &process);
    const Error error = started ? Error{} : win32::lastError();
    if (errorHandle != INVALID_HANDLE_VALUE) CloseHandle(errorHandle);
    if (!started) return {ProcessHandle::invalid, error};
    if (const HANDLE job = childrenJob(); job != nullptr) AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return {win32::layerHandle<ProcessHandle>(process.hProcess), {}};
}

bool isPassingStartFailure(Error error) {
    return error.code == ERROR_INTERNAL_ERROR || error.code == ERROR_NOT_ENOUGH_MEMORY;
}

std::optional<ProcessEnd> waitProcess(ProcessHandle process, Deadline deadline) {
    const DWORD wait = deadline.isNever()
                           ? INFINITE
                           : static_cast<DWORD>(std::min<std::int64_t>(deadline.remaining().count(), INFINITE - 1));
    if (WaitForSingleObject(win32::osHandle(process), wait) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(win32::osHandle(process), &code);
    if (isExceptionCode(code)) return ProcessEnd{static_cast<int>(code), true, code, CrashSource::windowsException};
    return ProcessEnd{static_cast<int>(code), false, 0, {}};
}

void killProcess(ProcessHandle process) { TerminateProcess(win32::osHandle(process), 137); }

unsigned long processIdOf(ProcessHandle process) { return GetProcessId(win32::osHandle(process)); }

std::optional<std::int64_t> processCpuNanoseconds(ProcessHandle process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(win32::osHandle(process), &created, &exited, &kernel, &user)) return std::nullopt;
    const auto hundredsOfNanoseconds = [](FILETIME time) {
        return (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::int64_t cpu = hundredsOfNanoseconds(kernel) + hundredsOfNanoseconds(user);
    // Wine answers for another process with a figure that is not its CPU
    // time (16 s for a process 3 s old was seen): more than every processor
    // for the process's whole life is taken as not said.
    const std::int64_t life = hundredsOfNanoseconds(now) - hundredsOfNanoseconds(created);
    if (life > 0 && cpu > life * static_cast<std::int64_t>(processorCount())) return std::nullopt;
    return cpu * 100;
}

std::optional<std::int64_t> processInvoluntarySwitches(ProcessHandle) { return std::nullopt; }

std::optional<std::int64_t> threadInvoluntarySwitches() { return std::nullopt; }

std::string whereTheProcessStands(ProcessHandle, BlockHandle) { return {}; }

std::optional<std::size_t> processPeakMemoryBytes(ProcessHandle process) {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(win32::osHandle(process), &counters, sizeof counters)) return std::nullopt;
    return counters.PeakWorkingSetSize;
}

void closeProcess(ProcessHandle process) {
    if (process != ProcessHandle::invalid) CloseHandle(win32::osHandle(process));
}

std::string crashName(std::uint32_t crashCode) {
    struct Known {
        std::uint32_t code;
        const char* name;
    };
    static constexpr Known known[] = {
        {0xC0000005, "access violation"},
        {0xC0000094, "integer division by zero"},
        {0xC00000FD, "stack overflow"},
        {0xC000001D, "illegal instruction"},
        {0xC0000409, "stack buffer overrun"},
        {0xC0000374, "heap corruption"},
        {0xC000008E, "floating-point division by zero"},
        {0xC000013A, "ended by Ctrl+C"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(crashCode));
    for (const Known& entry : known) {
        if (entry.code == crashCode) return std::string{hex} + " " + entry.name;
    }
    return std::string{hex} + " exception";
}

std::string programPath(std::string_view programName) {
    return executableDirectory() + std::string{programName} + ".exe";
}

// Named pipes and mappings go with their last handle, and Ctrl+C reaches the
// client too, since it shares the console: nothing is left to clean up.
void cleanUpOnInterrupt() {}

std::optional<Interrupt> interruption() { return std::nullopt; }

int removeFileOnInterrupt(const std::string&) { return -1; }

void keepFileOnInterrupt(int) {}

unsigned long processId() { return GetCurrentProcessId(); }

unsigned processorCount() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
}

bool standardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace qk::os
