// Socket addresses to and from the system's sockaddr forms, for the Linux socket code.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr

namespace tolvaran::platform {

// The system form of `addr`, and its length.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out);
// An IPv4 or IPv6 socket address; nothing for any other family or a short length.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

}  // namespace tolvaran::platform
