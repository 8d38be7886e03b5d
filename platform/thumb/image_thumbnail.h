// Thumbnails of still images: JPEG through libjpeg-turbo and PNG through
// libspng straight to a small raster, the other formats (and files with a
// colour profile) through libvips.
#pragma once

#include <string>

#include "decode_deadline.h"
#include "input_file.h"
#include "output_format.h"
#include "platform/config/config.h"
#include "result.h"

namespace thumb {

// What the decoders do with damaged data: a file that is truncated or whose
// data cannot be decoded gives no thumbnail (a half-grey one would be cached
// and served as if it were the picture); damage they only warn about, such
// as a wrong checksum over intact data, extraneous bytes or unknown chunks,
// does not refuse the file, since cameras and editors write such files.
inline constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_ERROR;

// The thumbnail, encoded in format, of an image file that fits a box x box
// square, upright by its EXIF orientation, then turned by rotation degrees
// clockwise (0, 90, 180 or 270). Only the decoder of the file's format may
// run, and only after its signature matched; the header is checked against
// limits before any pixel is decoded. Runs image operations, so the process must not fork
// afterwards: a forked child of it could hang.
Result<std::string> MakeImageThumbnail(const InputFile& file, int box, int rotation, const cfg::DecoderLimits& limits,
                                       const Deadline& deadline, OutputFormat format = OutputFormat::Jpeg);

}  // namespace thumb
