// The client's end of a pipe: a Unix-domain stream socket in the user's
// private socket folder.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/posix/posix_channels.h"
#include "os/posix/posix_socket.h"

namespace qk::os {
namespace posix {

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// MSG_NOSIGNAL: writing to a peer that has gone must fail, not kill us.
Error writeAll(int socket, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return Error{errno};
        if (sent == 0) return Error{EPIPE};
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

ReadResult readSome(int socket, std::span<std::byte> buffer) {
    const ssize_t received = recv(socket, buffer.data(), buffer.size(), 0);
    if (received > 0) return {ReadStatus::data, static_cast<std::size_t>(received), {}};
    if (received == 0) return {ReadStatus::closed, 0, Error{EPIPE}};
    const int reason = errno;
    if (reason == EINTR || reason == EAGAIN) return {ReadStatus::interrupted, 0, Error{reason}};
    return {ReadStatus::closed, 0, Error{reason}};
}

}  // namespace posix

Result<PipeHandle> openPipe(std::u16string_view pipeName) {
    const Result<std::string> path = posix::socketPathFor(pipeName);
    if (!path.ok()) return {PipeHandle::invalid, path.error};
    if (posix::socketDirectoryState(posix::socketDirectory()) != posix::DirectoryState::secure) {
        return {PipeHandle::invalid, Error{EACCES}};
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return {PipeHandle::invalid, Error{errno}};
    const sockaddr_un address = posix::socketAddress(path.value);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const Error error{errno};
        close(socket);
        return {PipeHandle::invalid, error};
    }
    return {static_cast<PipeHandle>(socket), {}};
}

Error writePipe(PipeHandle pipe, std::span<const std::byte> message) {
    return posix::writeAll(static_cast<int>(pipe), message);
}

ReadResult readPipe(PipeHandle pipe, std::span<std::byte> buffer) {
    return posix::readSome(static_cast<int>(pipe), buffer);
}

// The process that serves the socket: the one that made its listening end,
// as the socket's peer credentials name it, taken as a process descriptor
// at once, so that the number cannot name another process later. The
// socket's hang-up alone is not enough: a process the platform started may
// hold the platform's end after the platform itself has gone.
Result<PeerHandle> watchPeer(PipeHandle pipe) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return {PeerHandle::invalid, Error{errno}};
    }
    const long process = syscall(SYS_pidfd_open, peer.pid, 0);
    if (process < 0) return {PeerHandle::invalid, Error{errno}};
    return {static_cast<PeerHandle>(process), {}};
#else
    (void)pipe;
    return {PeerHandle::invalid, {}};
#endif
}

// A socket whose peer has gone reports a hang-up to poll at once, whatever
// is still unread in it; a process descriptor is readable once its process
// has ended.
bool peerHasGone(PipeHandle pipe, PeerHandle peer) {
    pollfd watched[2] = {{static_cast<int>(pipe), POLLRDHUP, 0}, {static_cast<int>(peer), POLLIN, 0}};
    const nfds_t count = peer == PeerHandle::invalid ? 1 : 2;
    if (poll(watched, count, 0) < 1) return false;
    if ((watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    return count == 2 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace qk::os
