// Control blocks as named file mappings backed by the paging file. Windows
// removes a named object with its last handle, so no name outlives a run.
#include <cstdlib>

#include "platform/win32/win32_handles.h"

namespace qk {
namespace {

HANDLE createMapping(std::string_view name) {
    const std::string terminated{name};
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, controlBlockBytes,
                              name.empty() ? nullptr : terminated.c_str());
}

}  // namespace

std::optional<std::string> platformNarrowText(std::u16string_view text) {
    const std::wstring wide = win32::wideOf(text);
    std::size_t needed = 0;  // with the terminator
    if (wcstombs_s(&needed, nullptr, 0, wide.c_str(), 0) != 0 || needed == 0) return std::nullopt;
    std::string narrow(needed, '\0');
    std::size_t converted = 0;
    if (wcstombs_s(&converted, narrow.data(), narrow.size(), wide.c_str(), _TRUNCATE) != 0) return std::nullopt;
    narrow.resize(converted > 0 ? converted - 1 : 0);
    return narrow;
}

BlockHandle platformOpenBlock(std::string_view name) { return win32::layerHandle<BlockHandle>(createMapping(name)); }

// A block of this name that still exists belongs to a live process: it is
// not stale, and not ours to take over.
BlockHandle platformCreateFreshBlock(std::string_view name) {
    const HANDLE mapping = createMapping(name);
    if (mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        SetLastError(ERROR_ALREADY_EXISTS);
        return BlockHandle::invalid;
    }
    return win32::layerHandle<BlockHandle>(mapping);
}

ControlBlock* platformMapBlock(BlockHandle block) {
    return static_cast<ControlBlock*>(MapViewOfFile(win32::osHandle(block), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
}

void platformUnmapBlock(ControlBlock* view) {
    if (view != nullptr) UnmapViewOfFile(view);
}

void platformCloseBlock(BlockHandle block) {
    if (block != BlockHandle::invalid) CloseHandle(win32::osHandle(block));
}

}  // namespace qk
