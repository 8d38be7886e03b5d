// The signature bytes that open a file of each served format.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/formats/media_formats.h"

namespace thumb {

// How many bytes of the file's beginning ContentMatchesFormat looks at.
inline constexpr size_t kMagicBytes = 16;

// True when head (the first bytes of the file, fewer when the file is
// shorter) opens a file of format. Only the named format is tested, so a PNG
// named .jpg, an SVG, a PDF, a playlist or plain text all fail.
bool ContentMatchesFormat(media::Format format, std::string_view head);

}  // namespace thumb
