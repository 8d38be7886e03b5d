// JPEG decoded straight at the reduced size a thumbnail needs, with
// libjpeg-turbo's scaled inverse DCT.
#pragma once

#include <optional>
#include <string>

#include "decode_deadline.h"
#include "input_file.h"
#include "platform/config/config.h"
#include "raster.h"
#include "result.h"

namespace thumb {

// libjpeg-turbo decodes at a scale M/8 for about the cost of the entropy
// decoding alone. The smallest of 1/8, 1/4, 1/2 and 1 whose longer side
// still covers the box keeps the thumbnail as sharp as a full decode would;
// the scales in between (3/8, 5/8...) cost as much and drew thumbnails
// measurably further from libvips's, which decodes at those four.
int JpegScaleEighthsFor(int longerSide, int box);

// The orientation (1 to 8) that an EXIF block (the APP1 payload, starting
// with "Exif\0\0") records; 1 when it records none or cannot be read.
int ExifOrientation(const unsigned char* data, size_t length);

// What the caller will do with the pixels: RGB for the JPEG encoder and
// libvips, or the stored YCbCr planes for an encoder that takes them.
enum class JpegPixels { Rgb, Ycbcr };

struct DecodedJpeg {
    Raster raster;            // as stored, 8-bit RGB or grey; empty when planes
    std::optional<YcbcrPlanes> planes;  // the chroma at its decoded size
    int orientation = 1;      // EXIF, 1 to 8
    std::string iccProfile;   // empty without one
};

// Decodes file (signature already matched) at JpegScaleEighthsFor its
// longer side, after checking its header against limits. Asked for Ycbcr,
// it gives planes for a YCbCr file whose luma is fully sampled and whose
// profile, if any, is sRGB, and the raster for any other. nullopt when the
// file is one this decoder leaves to libvips: CMYK and YCCK data, whose
// Adobe conventions and profiles libvips handles. A truncated file or one
// libjpeg refuses is Undecodable; damage libjpeg only warns about is not.
std::optional<Result<DecodedJpeg>> DecodeJpegForBox(const InputFile& file, int box, const cfg::DecoderLimits& limits,
                                                     const Deadline& deadline, JpegPixels pixels);

}  // namespace thumb
