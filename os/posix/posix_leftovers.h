// What the platform side leaves in the file system or the process table,
// kept where a signal handler can still reach it.
#pragma once

#include <sys/types.h>

namespace qk::os::posix {

enum class LeftoverKind { socketPath, sharedMemoryName, childProcess, file };

// Slots are few and fixed, so the handler never allocates; registering more
// than fit only loses the clean-up of the extra ones on an interrupt.
int rememberLeftover(LeftoverKind kind, const char* name, pid_t process = 0);
void forgetLeftover(int slot);

}  // namespace qk::os::posix
