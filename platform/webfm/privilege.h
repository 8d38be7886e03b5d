// The bits of WfmLibGetPrivilege.
#pragma once

#include <cstdint>

namespace wfm {

// Output 1: what the shared folder grants the user.
constexpr uint32_t kRightRead = 0x1;   // "ro" or "rw"
constexpr uint32_t kRightWrite = 0x2;  // "rw"

// Output 2: what the user may not do with the path.
constexpr uint32_t kDenyRead = 0x1;   // may not read: no grant, or the user's identity cannot open it
constexpr uint32_t kDenyWrite = 0x2;  // may not write: the grant is not "rw" (the file's own mode is not looked at)
constexpr uint32_t kDenyView = 0x4;   // may not view: the folder grants the user nothing

}  // namespace wfm
