// `zeda-webapi thumbs`: the administrator's handle on the thumbnail cache.
//   thumbs warm /<folder>/<sub> [--jobs N] [--size NAME]... [--user NAME]
//       makes the thumbnails of every served file under the folder, for each
//       user the folder grants access to (or the one named), so that the
//       first visits cost a file read; a progress bar on a terminal.
//   thumbs prune
//       trims the whole cache to cache.max_bytes by least recent use.
#pragma once

#include "platform/cli/command.h"

namespace thumb {

int RunThumbsCommand(srv::CommandContext& context);

}  // namespace thumb
