// The last steps every thumbnail shares, image or video frame.
#pragma once

#include <string>

#include <vips/vips.h>

#include "decode_deadline.h"
#include "result.h"

namespace thumb {

// JPEG quality of every thumbnail.
inline constexpr int kJpegQuality = 80;

// Turns image (already sized and upright) by rotation degrees clockwise (0,
// 90, 180 or 270), converts it to 8-bit sRGB with any transparency laid on
// white, and encodes it as a baseline JPEG without metadata: no EXIF, GPS,
// XMP, ICC profile or comment survives.
Result<std::string> EncodeThumbnail(VipsImage* image, int rotation, const Deadline& deadline);

}  // namespace thumb
