// The address of a Unix stream socket from its path, for every side that
// binds or connects one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace qv::link {

// False when the path does not fit sun_path with its terminating NUL.
bool MakeUnixAddress(const std::string& path, sockaddr_un& address, socklen_t& length);

}  // namespace qv::link
