// Crashes on Windows. An exception nothing handled reaches the process's
// unhandled-exception filter on the thread that raised it; abort() (and with
// it an uncaught C++ exception, a pure virtual call, an invalid parameter to
// the C runtime) raises the C runtime's SIGABRT instead. Both report the
// crash. The filter then passes it to the one before and, unless that one
// goes on with it, ends the process with the exception's code; the SIGABRT
// handler returns to abort() with the default put back. No crash waits on a
// dialog or a debugger. Several threads crashing at once take
// their turns as os/crash_turns.h says.
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "os/crash_turns.h"
#include "os/cxx_crash.h"
#include "os/win32/win32_handles.h"

namespace qk::os {
namespace {

// The system's handlers take no argument to carry these in: set once,
// before any thread that may crash starts.
constinit CrashHandler watchingHandler = nullptr;
constinit void* watchingContext = nullptr;
constinit LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = nullptr;

// The C runtime's status for abort(), which it ends the process with.
constexpr std::uint32_t abortStatus = 3;

// The first crash is reported, and then goes on; a later one waits for it
// to end the process, and a crash inside the first one's handling ends it.
void report(const Crash& crash) {
    switch (takeCrashTurn(crash.endsBy)) {
        case CrashTurn::first: break;
        case CrashTurn::again: endByTheFirstCrash();
        case CrashTurn::later: waitForTheFirstCrashToEnd();
    }
    if (watchingHandler != nullptr) watchingHandler(crash, watchingContext);
}

// Whether the system said which address an access touched. A general
// protection fault (an access through a non-canonical pointer) is an access
// violation too, at an address of all ones, which says the system does not know.
CrashAddress addressOf(const EXCEPTION_RECORD& record) {
    const bool access =
        record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
    if (!access) return CrashAddress::none;
    if (record.NumberParameters < 2 || record.ExceptionInformation[1] == ~ULONG_PTR{0}) return CrashAddress::unknown;
    return CrashAddress::given;
}

// The C++ runtime's own throw, which no catch took: the runtime goes on to
// std::terminate once the throw returns, and says what was thrown there.
constexpr DWORD cxxThrowCode = 0x20474343;

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode == cxxThrowCode && (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0) {
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // An access violation says what it touched in its second parameter.
    const CrashAddress touched = addressOf(record);
    Crash crash{
        .source = CrashSource::windowsException,
        .code = static_cast<std::uint32_t>(record.ExceptionCode),
        .thread = currentThreadId(),
        .sentFromOutside = false,
        .sender = 0,
        .addressKind = touched,
        .address = touched == CrashAddress::given ? static_cast<std::uint64_t>(record.ExceptionInformation[1]) : 0,
        .detail = "",
        .instructionKnown = false,
        .module = "",
        .moduleOffset = 0,
        .endsBy = static_cast<std::uint32_t>(record.ExceptionCode),
        .thrownAt = ""};
    placeInstruction(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), crash);
    report(crash);
    const LONG before = filterBefore != nullptr ? filterBefore(exception) : EXCEPTION_CONTINUE_SEARCH;
    if (before == EXCEPTION_CONTINUE_EXECUTION) return before;
    // Ended here by its own kind rather than by the system's way on: that
    // way may start a debugger the machine names for crashes, which holds
    // the process, or ends it with the status of its own attaching.
    endProcessBy(crash.endsBy);
}

void onAbortSignal(int signal) {
    // The C runtime put back the default before calling this: an abort on
    // another thread meanwhile would end the process before this one is
    // written out, and must wait for it instead.
    std::signal(SIGABRT, onAbortSignal);
    Crash crash{.source = CrashSource::runtimeSignal,
                .code = static_cast<std::uint32_t>(signal),
                .thread = currentThreadId(),
                .sentFromOutside = false,
                .sender = 0,
                .addressKind = CrashAddress::none,
                .address = 0,
                .detail = "",
                .instructionKnown = false,
                .module = "",
                .moduleOffset = 0,
                .endsBy = abortStatus,
                .thrownAt = ""};
    const CrashReasonInFlight reason = takeCrashReasonInFlight();
    if (reason.source != CrashSource::signal) {
        crash.source = reason.source;
        crash.code = reason.code;
        crash.detail = reason.detail;
        crash.thrownAt = reason.thrownAt;
    }
    report(crash);
    std::signal(SIGABRT, SIG_DFL);
}

void __cdecl onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, std::uintptr_t) {
    keepCrashReasonInFlight(CrashSource::runtimeCheck, static_cast<std::uint32_t>(RuntimeCheck::invalidParameter));
    std::abort();
}

// The C runtime DLL's own registration where it has one: the import
// library's stand-in for it (on 32-bit builds) keeps the handler to itself,
// and the DLL's checks then never reach it.
void setInvalidParameterHandler() {
    using Setter = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    if (const HMODULE runtime = GetModuleHandleW(L"msvcrt.dll")) {
        if (const FARPROC found = GetProcAddress(runtime, "_set_invalid_parameter_handler")) {
            reinterpret_cast<Setter>(reinterpret_cast<void*>(found))(onInvalidParameter);
            return;
        }
    }
    _set_invalid_parameter_handler(onInvalidParameter);
}

// What a loaded image spans, from its own headers in memory.
void keepImage(std::string_view name, HMODULE image) {
    if (image == nullptr) return;
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto& headers = *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos.e_lfanew);
    keepModule(name, base, base, base + headers.OptionalHeader.SizeOfImage);
}

// A module kept under its file's name without the folder, in ASCII ('?'
// for the rest): the name a team's addr2line is given.
void keepFileImage(std::wstring_view path, HMODULE image) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring_view file = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    std::array<char, 64> name{};
    std::size_t used = 0;
    for (const wchar_t unit : file.substr(0, name.size() - 1))
        name[used++] = unit < 0x80 ? static_cast<char>(unit) : '?';
    keepImage(std::string_view{name.data(), used}, image);
}

// The program's build, which cmake/stamp-build.sh writes into this section
// of the linked program: 16 hex digits of a hash of its code, the same in
// the program that ships and in its copy with symbols. Read through a
// volatile object, never folded at compile time; an unstamped program
// holds no hex digits here, and no build.
[[gnu::used, gnu::section(".qkid")]] volatile const char stampedBuild[16] = {'n', 'o', ' ', 'b', 'u', 'i', 'l', 'd',
                                                                             ' ', 's', 't', 'a', 'm', 'p', 'e', 'd'};

void keepStampedBuild() {
    std::array<std::byte, sizeof stampedBuild / 2> identity{};
    for (std::size_t index = 0; index < sizeof stampedBuild; ++index) {
        const char digit = stampedBuild[index];
        unsigned value = 0;
        if (digit >= '0' && digit <= '9') {
            value = static_cast<unsigned>(digit - '0');
        } else if (digit >= 'a' && digit <= 'f') {
            value = static_cast<unsigned>(digit - 'a' + 10);
        } else {
            return;
        }
        identity[index / 2] |= std::byte(index % 2 == 0 ? value << 4 : value);
    }
    keepProgramBuild(identity);
}

// The program, and the system's libraries every crash may pass through.
void keepModules() {
    std::array<wchar_t, 1024> path{};
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length > 0 && length < path.size())
        keepFileImage(std::wstring_view{path.data(), length}, GetModuleHandleW(nullptr));
    for (const wchar_t* library : {L"msvcrt.dll", L"kernel32.dll", L"KernelBase.dll", L"ntdll.dll"}) {
        keepFileImage(library, GetModuleHandleW(library));
    }
}

}  // namespace

ThreadId currentThreadId() { return GetCurrentThreadId(); }

}  // namespace qk::os

// The C++ runtime's throw, linked in its place for every throw of the
// program, the runtime's own too (everything is linked statically, and
// -Wl,--wrap=__cxa_throw sends each call here): it keeps where the throw
// returns to, then throws.
extern "C" [[noreturn]] void __real___cxa_throw(void* thrown, void* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
    qk::os::keepThrowSite(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), type);
    __real___cxa_throw(thrown, type, destroy);
}

namespace qk::os {

Error watchCrashes(CrashHandler handler, void* context) {
    watchingHandler = handler;
    watchingContext = context;
    keepModules();
    keepStampedBuild();
    // No "has stopped working" box, no box for a missing disk: a crash ends
    // the process at once, so that the platform sees it end.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    filterBefore = SetUnhandledExceptionFilter(onUnhandledException);
    if (std::signal(SIGABRT, onAbortSignal) == SIG_ERR) return Error{ERROR_INVALID_FUNCTION};
    setInvalidParameterHandler();
    watchRuntimeChecks();
    return {};
}

void endProcessBy(std::uint32_t endsBy) { endProcess(static_cast<int>(endsBy)); }

Error keepRoomForAStackOverflow() {
    // Room for the filter once a stack overflow has used up the rest.
    ULONG guarantee = 64 * 1024;
    if (!SetThreadStackGuarantee(&guarantee)) return win32::lastError();
    return {};
}

}  // namespace qk::os
