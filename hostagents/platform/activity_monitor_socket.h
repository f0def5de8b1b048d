#pragma once
// The local socket under both ends of the activity monitor's interface: connecting and listening by a path of any
// length (through the folder's descriptor, since a socket address holds only 108 bytes), the peer's user, and
// which users may talk to each other: root and this process's own user.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A connected stream socket (close-on-exec), or -1 with errno set.
int connectUnixSocket(const std::string& path);
// A listening socket at the path (an old socket file there is replaced), or -1 with errno set.
int listenUnixSocket(const std::string& path, int backlog);
// The user of the process at the other end (SO_PEERCRED).
bool peerUser(int socket, uint32_t& uid);
// Root and this process's own user are trusted; anyone else is not.
bool mayTalkTo(uint32_t uid);
// Writes all the bytes (no SIGPIPE); false when the peer is gone or the send times out.
bool sendAll(int socket, const std::vector<uint8_t>& bytes);

} // namespace platform
