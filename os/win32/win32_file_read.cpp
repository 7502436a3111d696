// Files read back on Windows: recordings given to the stand-in.
#include <algorithm>

#include "os/platform_side.h"
#include "os/win32/win32_handles.h"

namespace qk::os {

Result<FileHandle> openFileForReading(std::u16string_view path) {
    const std::wstring widePath = win32::wideOf(path);
    const HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const Error error = win32::lastError();
        // A folder is refused as denied; it is no file to read either way.
        const DWORD attributes = GetFileAttributesW(widePath.c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return {FileHandle::invalid, folder ? Error{notARegularFileCode} : error};
    }
    // A pipe, a console or a device could block a read or never end.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return {FileHandle::invalid, Error{notARegularFileCode}};
    }
    return {win32::layerHandle<FileHandle>(file), {}};
}

Result<std::size_t> readFile(FileHandle file, std::span<std::byte> buffer) {
    DWORD count = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(win32::osHandle(file), buffer.data(), asked, &count, nullptr)) return {0, win32::lastError()};
    return {count, {}};
}

}  // namespace qk::os
