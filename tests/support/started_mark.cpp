// Tells cmake/wine-test.sh that this program's own code runs. Wine now and
// then refuses a start on a busy machine (its server going away, a loader
// that cannot load kernel32) and ends the program before any of its code
// ran, with any status, 0 too; the script must not take that for the
// program's pass or failure. The first of the program's code to run is its
// TLS callback, ahead of every constructor: it makes the file that
// QK_STARTED_MARK names, and takes the name out of the environment so that
// no program a test starts sees it.
//
// Linked into every Windows test program.
#include <iterator>
#include <string_view>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qk::testing {
namespace {

void say(std::string_view line) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void NTAPI markStarted(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_PROCESS_ATTACH) return;
    wchar_t path[1024];
    const DWORD length = GetEnvironmentVariableW(L"QK_STARTED_MARK", path, static_cast<DWORD>(std::size(path)));
    if (length == 0) return;  // not started by the script
    SetEnvironmentVariableW(L"QK_STARTED_MARK", nullptr);
    const HANDLE mark = length < std::size(path) ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                               FILE_ATTRIBUTE_NORMAL, nullptr)
                                                 : INVALID_HANDLE_VALUE;
    // Said, so that the script does not take the missing mark for a refused start.
    if (mark == INVALID_HANDLE_VALUE) {
        say("started_mark: the mark that QK_STARTED_MARK names cannot be made\n");
        return;
    }
    CloseHandle(mark);
}

// The runtime's TLS directory calls every callback laid out between its
// .CRT$XLA and .CRT$XLZ, in the order of their names.
[[maybe_unused]] __attribute__((section(".CRT$XLM"), used)) const PIMAGE_TLS_CALLBACK startedCallback = markStarted;

}  // namespace
}  // namespace qk::testing
