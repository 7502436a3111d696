// Control blocks as named file mappings backed by the paging file. Windows
// removes a named object with its last handle, so no name outlives a run.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "os/win32/win32_handles.h"

namespace qk::os {
namespace win32 {

HANDLE createBlockMapping(std::string_view name) {
    const std::string terminated{name};
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, blockBytes,
                              name.empty() ? nullptr : terminated.c_str());
}

}  // namespace win32

// In the locale in force at start-up, which the program never changes.
Result<std::string> narrowText(std::u16string_view text) {
    const Error noNarrowForm{ERROR_NO_UNICODE_TRANSLATION};
    const std::wstring wide = win32::wideOf(text);
    std::size_t needed = 0;  // with the terminator
    if (wcstombs_s(&needed, nullptr, 0, wide.c_str(), 0) != 0 || needed == 0) return {{}, noNarrowForm};
    std::string narrow(needed, '\0');
    std::size_t converted = 0;
    if (wcstombs_s(&converted, narrow.data(), narrow.size(), wide.c_str(), _TRUNCATE) != 0) return {{}, noNarrowForm};
    narrow.resize(converted > 0 ? converted - 1 : 0);
    return {std::move(narrow), {}};
}

Result<BlockHandle> openBlock(std::string_view name) {
    return win32::handleResult<BlockHandle>(win32::createBlockMapping(name));
}

Result<void*> mapBlock(BlockHandle block) {
    void* view = MapViewOfFile(win32::osHandle(block), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) return {nullptr, win32::lastError()};
    return {view, {}};
}

// A mapped section cannot shrink, and its name stays its own while this
// handle is open: the mapping itself is read.
Result<std::uint8_t> readBlockByte(BlockHandle, const void* view, std::size_t offset) {
    auto* byte = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(view) + offset);
    return {std::atomic_ref<std::uint8_t>{*byte}.load(std::memory_order_acquire), {}};
}

Error checkBlockServes(BlockHandle) { return {}; }

void unmapBlock(void* view) {
    if (view != nullptr) UnmapViewOfFile(view);
}

void closeBlock(BlockHandle block) {
    if (block != BlockHandle::invalid) CloseHandle(win32::osHandle(block));
}

}  // namespace qk::os
