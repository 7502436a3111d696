// The client's own lines on standard error, laid out in a fixed buffer: the
// writer says them while the turn thread may be frozen in the allocator.
#pragma once

#include <string_view>

#include "os/os.h"

namespace qk {

// "qk-client: WHAT (REASON); THEN\n", cut to fit one line.
void sayFileFailure(std::string_view what, os::Error reason, std::string_view then);

}  // namespace qk
