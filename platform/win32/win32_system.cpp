// Time, text, standard error and child processes on Windows.
#include <vector>

#include "platform/win32/win32_handles.h"

#include <psapi.h>

namespace qk {
namespace win32 {

// Two passes: the first call has no output buffer and only measures, the second fills a string of
// exactly that size. Empty text returns early because the conversion call fails on a length of
// zero.
std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Measures and then fills, like wideFromUtf8. The last two arguments must be null, because the
// call refuses a default character for UTF-8.
std::string utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                        nullptr);
    return narrow;
}

}  // namespace win32

namespace {

// Quoted so that the child's runtime splits the line back into exactly these
// arguments: backslashes count only before a quote.
void appendQuoted(std::wstring& line, std::wstring_view argument) {
    // The line is empty only before the first argument, so the space separates and never leads.
    if (!line.empty()) line += L' ';
    // An empty argument must still be quoted, as "", or the child would not see it at all.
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
        // A run of n backslashes before a quote becomes 2n+1, the odd one escaping the quote
        // itself: a\"b is written a\\\"b. Before any other unit the run stays as it was.
        line.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += unit;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The TRUE makes the handle inheritable, without which the child could not write through it. An
// earlier file at this path is emptied, and others may read the file while it is being written.
HANDLE inheritableErrorFile(const std::string& path) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(win32::wideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The folder of the running program, with a trailing separator.
std::string executableDirectory() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    // With no separator, or an empty path after a failed call, find_last_of gives npos, npos + 1
    // wraps to 0 and the folder comes out empty.
    return win32::utf8FromWide(path.substr(0, path.find_last_of(L"\\/") + 1));
}

}  // namespace

void platformSleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

void platformWriteStandardError(std::span<const std::byte> bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Call this straight after the failing call, since any system call in between may replace the
// error it reads.
std::string platformLastErrorText() {
    const DWORD error = GetLastError();
    char* message = nullptr;
    // The system allocates the message and stores its address through the cast pointer, hence the
    // LocalFree below. Inserts such as %1 are left as they stand because no arguments are passed
    // for them.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text = message != nullptr ? message : "";
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text + " (error " + std::to_string(error) + ")";
}

// The path serves both as the program to load and as the child's first argument. With an error
// file named, the child's standard error goes there; if that file cannot be opened, no process is
// started.
ProcessHandle platformStartProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile) {
    const std::wstring programPath = win32::wideFromUtf8(program);
    std::wstring commandLine;
    appendQuoted(commandLine, programPath);
    for (const auto& argument : arguments) appendQuoted(commandLine, win32::wideOf(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE errorHandle = INVALID_HANDLE_VALUE;
    if (!errorFile.empty()) {
        errorHandle = inheritableErrorFile(errorFile);
        if (errorHandle == INVALID_HANDLE_VALUE) return ProcessHandle::invalid;
        // This flag replaces all three standard handles at once, so input and output have to be
        // passed on explicitly.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = errorHandle;
    }
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handles
    // are inherited only when there is an error file to hand over.
    const BOOL started = CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr,
                                        errorHandle != INVALID_HANDLE_VALUE, 0, nullptr, nullptr, &startup, &process);
    // Saved before CloseHandle can change it and put back on failure, so that
    // platformLastErrorText explains the failed start.
    const DWORD error = GetLastError();
    if (errorHandle != INVALID_HANDLE_VALUE) CloseHandle(errorHandle);
    if (!started) {
        SetLastError(error);
        return ProcessHandle::invalid;
    }
    CloseHandle(process.hThread);
    return win32::layerHandle<ProcessHandle>(process.hProcess);
}

// Empty means still running, or that the wait itself failed; a time-out of 0 only polls. The
// status is reread as signed, so 0xC0000005 comes back as -1073741819.
std::optional<int> platformWaitProcess(ProcessHandle process, int timeoutMilliseconds) {
    const DWORD wait = timeoutMilliseconds == waitForever ? INFINITE : static_cast<DWORD>(timeoutMilliseconds);
    if (WaitForSingleObject(win32::osHandle(process), wait) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(win32::osHandle(process), &status);
    return static_cast<int>(status);
}

// Termination is only begun here; platformWaitProcess tells when the process has ended.
void platformKillProcess(ProcessHandle process) { TerminateProcess(win32::osHandle(process), 137); }

unsigned long platformProcessIdOf(ProcessHandle process) { return GetProcessId(win32::osHandle(process)); }

// User and kernel time together, counted by the system in units of 100 ns: a sum of 156,250 units
// gives 15,625,000 ns. Returns -1 when the times cannot be read.
std::int64_t platformProcessCpuNanoseconds(ProcessHandle process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(win32::osHandle(process), &created, &exited, &kernel, &user)) return -1;
    const auto hundredsOfNanoseconds = [](FILETIME time) {
        return (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (hundredsOfNanoseconds(kernel) + hundredsOfNanoseconds(user)) * 100;
}

std::size_t platformProcessPeakMemoryBytes(ProcessHandle process) {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(win32::osHandle(process), &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

void platformCloseProcess(ProcessHandle process) {
    if (process != ProcessHandle::invalid) CloseHandle(win32::osHandle(process));
}

std::string platformProgramPath(std::string_view programName) {
    return executableDirectory() + std::string{programName} + ".exe";
}

// Named pipes and mappings go with their last handle, and Ctrl+C reaches the
// client too, since it shares the console: nothing is left to clean up.
void platformCleanUpOnInterrupt() {}

// The counter's frequency is fixed while the system runs, so it is asked for once.
std::int64_t platformMonotonicNanoseconds() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return static_cast<std::int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const std::int64_t ticks = now.QuadPart;
    // Whole seconds and the remainder are scaled apart, because ticks times 1,000,000,000 would
    // overflow after about 15 minutes at 10 MHz. At that rate 25,000,003 ticks give 2 s plus
    // 500,000,300 ns.
    return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

unsigned long platformProcessId() { return GetCurrentProcessId(); }

bool platformStandardOutputIsTerminal() {
    DWORD mode = 0;
    // The call succeeds only on a console handle, so output redirected to a file or a pipe gives
    // false.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace qk
