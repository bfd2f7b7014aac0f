#pragma once
// Internals shared by the client half (ipc.cpp) and the server half (ipc_server.cpp) of the
// local endpoint transport; not for use outside the module.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "platform/ipc.hpp"

namespace talvoreen::ipc::detail {

[[noreturn]] void throw_os(int err, const std::string& what);
Socket make_socket(int domain);
sockaddr_un unix_address(const std::string& path);
sockaddr_in loopback_address(uint16_t port);
// A blocking connect bounded by the send timeout already set on the socket (Linux honours it).
void connect_socket(Socket& s, const sockaddr* addr, socklen_t len, const std::string& what);
// The endpoint serves its own user only: a Unix-socket peer of any other user is turned away.
bool peer_is_same_user(int fd);

}  // namespace talvoreen::ipc::detail
