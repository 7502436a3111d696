// How the channels that Windows names are found on a POSIX system:
//   pipe  \\.\pipe\REST  ->  Unix-domain stream socket /tmp/qk-<uid>/<enc(REST)>
//   block NAME           ->  shared-memory object      /qk-<uid>-<enc(NAME)>
// enc keeps A-Z a-z 0-9 . _ - and writes every other byte of the UTF-8 form
// as %XX. The socket folder belongs to the user alone, so nobody else can
// plant or reach an endpoint in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qk::posix {

std::string encodeChannelName(std::string_view bytes);
std::string socketDirectory();
// Nothing when the name is outside the pipe namespace, is not valid text, or
// gives a path too long for a socket address.
std::optional<std::string> socketPathFor(std::u16string_view pipeName);
std::string sharedMemoryNameFor(std::string_view blockName);

enum class DirectoryState { secure, missing, insecure };
// Secure: a real folder (not a link) owned by this user, closed to all others.
DirectoryState socketDirectoryState(const std::string& directory);

}  // namespace qk::posix
