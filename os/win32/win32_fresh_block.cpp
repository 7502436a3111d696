// The platform's side of a control block: always a new mapping.
#include "os/platform_side.h"
#include "os/win32/win32_handles.h"

namespace qk::os {

// A block of this name that still exists belongs to a live process: it is
// not stale, and not ours to take over.
Result<BlockHandle> createFreshBlock(std::string_view name) {
    const HANDLE mapping = win32::createBlockMapping(name);
    if (mapping == nullptr) return {BlockHandle::invalid, win32::lastError()};
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        return {BlockHandle::invalid, Error{ERROR_ALREADY_EXISTS}};
    }
    return {win32::layerHandle<BlockHandle>(mapping), {}};
}

}  // namespace qk::os
