#pragma once

#include "platform/common/unique_fd.h"

namespace wfm {
using UniqueFd = common::UniqueFd;
}  // namespace wfm
