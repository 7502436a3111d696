// How the channels that Windows names are found on a POSIX system:
//   pipe  \\.\pipe\REST  ->  Unix-domain stream socket /tmp/qk-<uid>/<enc(REST)>
//   block NAME           ->  shared-memory object      /qk-<uid>-<enc(NAME)>
// enc keeps A-Z a-z 0-9 . _ - and writes every other byte of the UTF-8 form
// as %XX. Where that form does not fit the system's limit (a socket path, a
// shared-memory name), the name is its digest instead: "%sha256-" and the 64
// lower-case hex digits of the SHA-256 of the UTF-8 bytes, which no encoded
// name can be, since enc writes '%' only before two upper-case hex digits.
// The socket folder belongs to the user alone, so nobody else can plant or
// reach an endpoint in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "os/os.h"

namespace qk::os::posix {

// The longest pipe name Windows takes, in UTF-16 units; no longer one is
// taken here either, so that a name means the same on both systems.
inline constexpr std::size_t longestPipeName = 256;

std::string encodeChannelName(std::string_view bytes);
// The SHA-256 of the bytes, in lower-case hex.
std::string sha256Hex(std::string_view bytes);
std::string socketDirectory();
// Errors: EINVAL outside the pipe namespace or with nothing after it, EILSEQ
// when the name is not valid text, ENAMETOOLONG when the name is longer than
// Windows takes.
Result<std::string> socketPathFor(std::u16string_view pipeName);
std::string sharedMemoryNameFor(std::string_view blockName);

enum class DirectoryState { secure, missing, insecure };
// Secure: a real folder (not a link) owned by this user, closed to all others.
DirectoryState socketDirectoryState(const std::string& directory);

}  // namespace qk::os::posix
