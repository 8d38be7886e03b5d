#pragma once

#include "platform/common/unique_fd.h"

namespace fw {
using UniqueFd = common::UniqueFd;
}  // namespace fw
