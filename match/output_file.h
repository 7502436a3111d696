// An output the stand-in writes for the user (the trace, a page) is written
// under a name of its own beside where it goes, and put there only when
// whole: a run that fails or is interrupted never leaves half a file there,
// and never loses the file that stood there before.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace qk {

struct OutputFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // an output never finished is discarded

    explicit operator bool() const { return stream_ != nullptr; }
    // Adds the text; a write that fails is kept, with its reason, for finish.
    void write(std::string_view text);

    // Refuses a target that exists and is not a regular file (a pipe or a
    // device could block or never end), then opens the file it is written
    // to until it is whole. `what` names the output in reasons ("the
    // trace"). Returns why it cannot be written, or nothing.
    std::string begin(const std::string& target, const char* what);
    // Closes it and puts it in place. Returns why it could not be written
    // whole (the earlier file, if any, then stays as it was), or nothing.
    std::string finish();
    // Removes what was written; the earlier file stays.
    void discard();

private:
    std::string reason(const std::string& why) const;

    std::string target_;   // as the user named it
    std::string place_;    // where it goes: the target, or the file its link names
    std::string staging_;  // where it is written until then
    const char* what_ = "";
    std::unique_ptr<std::FILE, OutputFileCloser> stream_;
    int interruptMark_ = -1;
    int writeError_ = 0;  // the reason the first failed write gave
};

}  // namespace qk
