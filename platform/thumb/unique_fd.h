#pragma once

#include "platform/common/unique_fd.h"

namespace thumb {
using UniqueFd = common::UniqueFd;
}  // namespace thumb
