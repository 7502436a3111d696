// Sleeping, standard error and error texts on Windows.
#include "os/win32/win32_handles.h"

namespace qk::os {

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

void writeStandardError(std::span<const std::byte> bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string errorText(Error error) {
    if (error.code == notARegularFileCode) return "not a regular file (a pipe, a device or a folder)";
    const auto code = static_cast<DWORD>(error.code);
    char* message = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text = message != nullptr ? message : "";
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text + (text.empty() ? "" : " ") + "(error " + std::to_string(code) + ")";
}

}  // namespace qk::os
