// A packet with descriptors sent as a peer of a test's own making would
// send it, past the product's own bounds: for the receivers' refusals.
#pragma once

#include <string>
#include <vector>

namespace zt {

// Sends packet with fds (at most 8) in one sendmsg; fails the test when
// the packet does not go whole.
void SendRawPacket(int channel, const std::string& packet, const std::vector<int>& fds);

}  // namespace zt
