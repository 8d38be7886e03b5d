// The listening socket of serve.
#pragma once

#include <string>

#include "platform/common/status.h"
#include "platform/framework/unique_fd.h"

namespace srv {

struct ListenAddress {
    std::string host;  // an IP address; IPv6 without brackets
    int port = 0;
};

// "127.0.0.1:8080" or "[::1]:8080"; port 0 asks for any free port. False
// for anything else.
bool ParseListenAddress(const std::string& text, ListenAddress& address);

// Bound and listening in fd; address.port is updated to the port actually
// bound.
common::Status OpenListenSocket(ListenAddress& address, fw::UniqueFd& fd);

}  // namespace srv
