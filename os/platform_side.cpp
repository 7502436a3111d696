// What the platform's side does the same way on every system.
#include "os/platform_side.h"

namespace qk::os {

void endAndCloseProcess(ProcessHandle process) {
    if (!waitProcess(process, Deadline::in(std::chrono::milliseconds{0}))) {
        killProcess(process);
        waitProcess(process, Deadline::never());
    }
    closeProcess(process);
}

}  // namespace qk::os
