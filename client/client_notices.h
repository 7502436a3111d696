// The client's own lines on standard error, laid out in a fixed buffer: the
// writer says them while the turn thread may be frozen in the allocator (the
// system's words for an error may wait on the process heap on Windows, as
// the writer may).
#pragma once

#include <array>
#include <string_view>

#include "os/os.h"

namespace qk {

// A file's path as the client's lines show it: escaped and quoted, laid out
// when the file is opened (that allocates) so that a line saying it later
// allocates nothing.
struct ShownPath {
    std::array<char, 256> text{};
    std::size_t length = 0;

    std::string_view view() const { return {text.data(), length}; }
};
ShownPath shownPath(std::u16string_view path);

// "qk-client: WHAT PATH (REASON); THEN\n", cut to fit one line; without a
// path, "qk-client: WHAT (REASON); THEN\n".
void sayFileFailure(std::string_view what, std::string_view path, os::Error reason, std::string_view then);

}  // namespace qk
