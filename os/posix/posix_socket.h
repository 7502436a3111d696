// What both ends of a pipe do with a Unix-domain stream socket. Every
// descriptor is close-on-exec, so a client that the platform launches never
// holds the platform's own end open, and a peer that dies is seen as end of
// file at once.
#pragma once

#include <sys/un.h>

#include <span>
#include <string>

#include "os/os.h"

namespace qk::os::posix {

sockaddr_un socketAddress(const std::string& path);
// Every byte, retrying interrupted and partial sends; never raises SIGPIPE.
Error writeAll(int socket, std::span<const std::byte> bytes);
ReadResult readSome(int socket, std::span<std::byte> buffer);

}  // namespace qk::os::posix
