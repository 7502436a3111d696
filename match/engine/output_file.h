// An output the stand-in writes for the user (the trace, a page) is written
// under a name of its own beside where it goes, and put there only when
// whole: a run that fails or is interrupted never leaves half a file there,
// and never loses the file that stood there before. The os layer makes that
// file so that no other user can plant it or turn it elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "os/platform_side.h"

namespace qk {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // an output never finished is discarded

    explicit operator bool() const { return staged_.file != os::FileHandle::invalid; }
    // Adds the text; a write that fails is kept, with its reason, for finish.
    void write(std::string_view text);

    // Refuses a target that exists and is not a regular file (a pipe or a
    // device could block or never end), or that another user could have
    // planted or turned elsewhere, then opens the file it is written to
    // until it is whole. `what` names the output in reasons ("the trace").
    // Returns why it cannot be written, or nothing.
    [[nodiscard]] std::string begin(const std::string& target, const char* what);
    // Puts it in place. Returns why it could not be written whole (the
    // earlier file, if any, then stays as it was), or nothing.
    [[nodiscard]] std::string finish();
    // Removes what was written; the earlier file stays.
    void discard();

private:
    std::string reason(const std::string& why) const;
    void writeOut();

    std::string target_;  // as the user named it
    const char* what_ = "";
    os::StagedFile staged_;
    std::string pending_;  // written out a block at a time
    int interruptMark_ = -1;
    os::Error writeError_;  // the first failed write
};

}  // namespace qk
