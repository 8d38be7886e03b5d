// The last steps every thumbnail shares, image or video frame.
#pragma once

#include <string>

#include <vips/vips.h>

#include "decode_deadline.h"
#include "output_format.h"
#include "raster.h"
#include "result.h"

namespace thumb {

// JPEG quality of every thumbnail.
inline constexpr int kJpegQuality = 80;
// The WebP quality whose thumbnails measure (SSIM) as close to their raster
// as the JPEG ones do, and the encoder's effort (0 to 6): at 4 the files are
// about a tenth smaller than at 2 for under two milliseconds more
// (bench/thumb/run.sh, "encodings").
inline constexpr int kWebpQuality = 70;
inline constexpr int kWebpEffort = 4;

// Turns image (already sized and upright) by rotation degrees clockwise (0,
// 90, 180 or 270), converts it to 8-bit sRGB with any transparency laid on
// white, and encodes it in format without metadata (a baseline JPEG, or a
// lossy WebP): no EXIF, GPS, XMP, ICC profile or comment survives.
Result<std::string> EncodeThumbnail(VipsImage* image, int rotation, const Deadline& deadline, OutputFormat format);

// An 8-bit sRGB or grey raster, already sized and upright, encoded the same
// way without an image pipeline.
Result<std::string> EncodeRaster(const Raster& raster, OutputFormat format);

}  // namespace thumb
