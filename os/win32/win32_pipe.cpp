// The client's end of a named pipe: synchronous, as the contest platform expects.
#include "os/win32/win32_handles.h"

namespace qk::os {

Result<PipeHandle> openPipe(std::u16string_view pipeName) {
    const std::wstring name = win32::wideOf(pipeName);
    return win32::handleResult<PipeHandle>(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Error writePipe(PipeHandle pipe, std::span<const std::byte> message) {
    DWORD written = 0;
    if (!WriteFile(win32::osHandle(pipe), message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) {
        return win32::lastError();
    }
    return {};
}

ReadResult readPipe(PipeHandle pipe, std::span<std::byte> buffer) {
    DWORD received = 0;
    if (ReadFile(win32::osHandle(pipe), buffer.data(), static_cast<DWORD>(buffer.size()), &received, nullptr)) {
        return {received > 0 ? ReadStatus::data : ReadStatus::interrupted, received, {}};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) return {ReadStatus::data, received, {}};
    return {win32::pipeIsGone(error) ? ReadStatus::closed : ReadStatus::interrupted, 0,
            Error{static_cast<std::int32_t>(error)}};
}

}  // namespace qk::os
