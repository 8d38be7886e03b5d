// Room kept aside for the store on its own disk: a file of reserved blocks
// beside the SQLite store, given back when the disk is full so that a
// revocation or a password change still writes, and made again once there
// is room.
#pragma once

#include <string>

namespace sharing {

// "<store>.reserve".
std::string ReservePath(const std::string& storePath);
// Makes the reserve when it is missing and the disk has room to spare for
// it; quietly does nothing otherwise.
void KeepReserve(const std::string& storePath);
// Removes the reserve when the store's disk has less room left than the
// reserve holds (a failure for another reason keeps it): true when it gave
// some back.
bool ReleaseReserve(const std::string& storePath);

}  // namespace sharing
