// Waking a sleeping thread on Windows: an auto-reset event, which stays set
// for the next wait when nobody waits, and is set once however many times.
#include "os/win32/win32_handles.h"

namespace qk::os {

Result<WakeHandle> makeWake() { return win32::handleResult<WakeHandle>(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

void wake(WakeHandle handle) { SetEvent(win32::osHandle(handle)); }

void sleepUntilWoken(WakeHandle handle) { WaitForSingleObject(win32::osHandle(handle), INFINITE); }

}  // namespace qk::os
