#include <algorithm>

#include "os/platform_side.h"
#include "os/win32/win32_thread.h"

namespace qk::os {

bool waitThread(ThreadHandle thread, Deadline deadline) {
    DWORD milliseconds = INFINITE;
    if (!deadline.isNever()) {
        milliseconds = static_cast<DWORD>(std::min<long long>(deadline.remaining().count(), INFINITE - 1));
    }
    return WaitForSingleObject(win32::threadOf(thread)->handle, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace qk::os
