// Files a team asks for by name on Windows: the log and the recording.
#include "os/win32/win32_handles.h"

namespace qk::os {

std::optional<std::u16string> environmentVariable(std::u16string_view name) {
    const std::wstring wideName = win32::wideOf(name);
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
    value.resize(length);
    return std::u16string{value.begin(), value.end()};
}

Result<FileHandle> openFileForWriting(std::u16string_view path, FileStart start) {
    const std::wstring widePath = win32::wideOf(path);
    const bool atItsEnd = start == FileStart::atItsEnd;
    // Opened without emptying, so that what turns out not to be a file on a
    // disk (a pipe, a console, a device) is refused untouched.
    const HANDLE file =
        CreateFileW(widePath.c_str(), atItsEnd ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {FileHandle::invalid, win32::lastError()};
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return {FileHandle::invalid, Error{notARegularFileCode}};
    }
    if (!atItsEnd && !SetEndOfFile(file)) {
        const Error error = win32::lastError();
        CloseHandle(file);
        return {FileHandle::invalid, error};
    }
    return {win32::layerHandle<FileHandle>(file), {}};
}

Error writeFile(FileHandle file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const bool succeeded =
            WriteFile(win32::osHandle(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        if (const Error error = win32::writeResultOf(succeeded, written, bytes.size(), succeeded ? 0 : GetLastError());
            !error.ok()) {
            return error;
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

void closeFile(FileHandle file) {
    if (file != FileHandle::invalid) CloseHandle(win32::osHandle(file));
}

}  // namespace qk::os
