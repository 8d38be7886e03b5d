// The last steps every thumbnail shares, image or video frame.
#pragma once

#include <cstdint>
#include <string>

#include <vips/vips.h>

#include "decode_deadline.h"
#include "output_format.h"
#include "raster.h"
#include "result.h"

namespace thumb {

// JPEG quality of every thumbnail.
inline constexpr int kJpegQuality = 80;
// How a thumbnail is encoded as WebP (libwebp's lossy encoder).
struct WebpSettings {
    int quality;          // 0 to 100
    int method;           // the encoder's effort, 0 to 6
    int snsStrength;      // spatial noise shaping, 0 to 100
    int filterStrength;   // deblocking, 0 to 100
    bool autofilter;      // the deblocking strength searched per frame
    int segments;         // 1 to 4
    int passes;           // entropy-analysis passes, 1 to 10
    int filterSharpness;  // 0 to 7
    int preprocessing;    // 0 none, 1 segment smoothing
    int threads;          // libwebp's thread_level: 0 one thread
    int partitionLimit;   // 0 to 100: how readily 4x4 prediction is given up
};
// The WebP thumbnails' settings. From effort 3 the encoder decides each
// block by rate and distortion, which keeps the bytes at the JPEG's SSIM
// about two thirds of the JPEG's (effort 2: three quarters). Effort 3 with
// one segment and deblocking 80 costs as much as effort 4 or a little less,
// and its bytes are 3 % fewer in the mean over the bench's photos
// (bench/thumb/run.sh; README.md, "The producer's figures").
inline constexpr WebpSettings kWebp{70, 3, 50, 80, false, 1, 1, 0, 0, 0, 0};
// Effort 2 decides each block by distortion alone: its encoding takes about
// half effort 3's time and its bytes at the JPEG's SSIM are about a tenth
// more (four segments and deblocking 100 win part of that back).
inline constexpr WebpSettings kQuickWebp{70, 2, 50, 100, false, 4, 1, 0, 0, 0, 0};
// Effort 3 costs some 70 ns per thumbnail pixel more than a JPEG's encoding
// and a JPEG decodes at some 9 ns per byte: from this many of the source's
// bytes per thumbnail pixel effort 3 adds at most a fifth to the making of
// a WebP thumbnail, and below it the quicker effort 2 is used. A large
// photo keeps effort 3's smaller bytes (saved on every view) at almost no
// cost; a small one, whose decoding is short, is not made a quarter slower
// for them.
inline constexpr int64_t kThoroughWebpBytesPerPixel = 40;
const WebpSettings& WebpSettingsFor(int64_t sourceBytes, int64_t thumbnailPixels);

// Turns image (already sized and upright) by rotation degrees clockwise (0,
// 90, 180 or 270), converts it to 8-bit sRGB with any transparency laid on
// white, and encodes it in format without metadata (a baseline JPEG, or a
// lossy WebP): no EXIF, GPS, XMP, ICC profile or comment survives.
// sourceBytes (the source file's size) chooses the WebP settings.
Result<std::string> EncodeThumbnail(VipsImage* image, int rotation, const Deadline& deadline, OutputFormat format,
                                    int64_t sourceBytes);

// An 8-bit sRGB or grey raster, already sized and upright, encoded the same
// way without an image pipeline.
Result<std::string> EncodeRaster(const Raster& raster, OutputFormat format, int64_t sourceBytes);

// The raster as WebP with settings (EncodeRaster uses WebpSettingsFor).
Result<std::string> EncodeWebp(const Raster& raster, const WebpSettings& settings);

// The same from planes already sized for 4:2:0 (ResizeTo420) and upright:
// libwebp takes them as they are, without converting from RGB.
Result<std::string> EncodeWebp(const YcbcrPlanes& planes, const WebpSettings& settings);

}  // namespace thumb
