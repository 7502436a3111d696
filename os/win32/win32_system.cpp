// Sleeping, standard error and error texts on Windows.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os/layer_error_words.h"
#include "os/win32/win32_handles.h"

namespace qk::os {

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

void writeStandardError(std::span<const std::byte> bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Not ExitProcess: it runs every DLL's detach, the C runtime's included,
// which flushes streams and takes locks a frozen thread may hold.
void endProcess(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);  // the call ends this thread too; never reached
}

std::size_t describeError(Error error, std::span<char> text) {
    if (text.empty()) return 0;
    const auto copied = [&text](const char* words) {
        const std::size_t length = std::min(std::strlen(words), text.size() - 1);
        std::memcpy(text.data(), words, length);
        text[length] = '\0';
        return length;
    };
    if (const char* words = layerErrorWords(error.code)) return copied(words);
    const auto code = static_cast<DWORD>(error.code);
    // Into the caller's buffer: the system's own allocation would take the heap's lock.
    char message[192] = "";
    std::size_t length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        message, sizeof message, nullptr);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r' || message[length - 1] == ' ' ||
                          message[length - 1] == '.')) {
        --length;
    }
    message[length] = '\0';
    const int written = std::snprintf(text.data(), text.size(), "%s%s(error %lu)", message, length > 0 ? " " : "",
                                      static_cast<unsigned long>(code));
    return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), text.size() - 1);
}

std::string errorText(Error error) {
    char text[256];
    return {text, describeError(error, text)};
}

}  // namespace qk::os
