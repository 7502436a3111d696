// How the channels that Windows names are found on a POSIX system:
//   pipe  \\.\pipe\REST  ->  Unix-domain stream socket /tmp/qk-<uid>/<enc(REST)>
//   block NAME           ->  shared-memory object      /qk-<uid>-<enc(NAME)>
// enc keeps A-Z a-z 0-9 . _ - and writes every other byte of the UTF-8 form
// as %XX. The socket folder belongs to the user alone, so nobody else can
// plant or reach an endpoint in it.
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"

namespace qk::os::posix {

std::string encodeChannelName(std::string_view bytes);
std::string socketDirectory();
// Errors: EINVAL outside the pipe namespace or with nothing after it, EILSEQ
// when the name is not valid text, ENAMETOOLONG when the path does not fit a
// socket address.
Result<std::string> socketPathFor(std::u16string_view pipeName);
std::string sharedMemoryNameFor(std::string_view blockName);

enum class DirectoryState { secure, missing, insecure };
// Secure: a real folder (not a link) owned by this user, closed to all others.
DirectoryState socketDirectoryState(const std::string& directory);

}  // namespace qk::os::posix
