// What the Win32 side of the layer shares between its files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "os/os.h"

namespace qk::os::win32 {

template <typename Handle>
HANDLE osHandle(Handle handle) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

template <typename Handle>
Handle layerHandle(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE
               ? Handle::invalid
               : static_cast<Handle>(reinterpret_cast<std::intptr_t>(handle));
}

// Read at once after the call that failed, before anything else can change it.
inline Error lastError() { return Error{static_cast<std::int32_t>(GetLastError())}; }

// A handle and the error of the call that made it: the error only when the
// handle is invalid.
template <typename Handle>
Result<Handle> handleResult(HANDLE handle) {
    const Handle value = layerHandle<Handle>(handle);
    return {value, value == Handle::invalid ? lastError() : Error{}};
}

// The errors that mean the peer has closed its end for good, as opposed to a
// call that can be tried again.
inline bool pipeIsGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
           error == ERROR_INVALID_HANDLE;
}

// What a ReadFile on the pipe came to. Apart from the call, so that every
// answer the system may give can be tried.
ReadResult readResultOf(bool succeeded, DWORD received, DWORD error);

// What a WriteFile came to: a write that took no byte of a message is an
// error too, since trying it again could loop for ever.
Error writeResultOf(bool succeeded, DWORD written, std::size_t wanted, DWORD error);

// wchar_t is UTF-16 on Windows, so the layer's texts pass unit for unit.
inline std::wstring wideOf(std::u16string_view text) { return {text.begin(), text.end()}; }

// The file mapping that backs a control block, created or opened.
HANDLE createBlockMapping(std::string_view name);

}  // namespace qk::os::win32
