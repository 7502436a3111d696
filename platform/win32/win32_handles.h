// What the Win32 side of the layer shares between its files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qk::win32 {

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

// wchar_t is UTF-16 on Windows, so the layer's texts pass unit for unit.
inline std::wstring wideOf(std::u16string_view text) { return {text.begin(), text.end()}; }
std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

}  // namespace qk::win32
