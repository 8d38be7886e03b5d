// A small picture in memory, 8 bits a sample, samples of a pixel side by
// side: what the JPEG path decodes into, resizes, turns and encodes without
// an image pipeline, whose set-up costs more than the work on a thumbnail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace thumb {

struct Raster {
    int width = 0;
    int height = 0;
    int bands = 0;  // 1 grey, 3 RGB
    std::vector<uint8_t> pixels;

    uint8_t* Row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * bands; }
    const uint8_t* Row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width * bands; }
};

// source resampled to width x height (each at least 1) with a Lanczos-3
// filter widened by the reduction, so that a reduction never aliases.
Raster Resize(const Raster& source, int width, int height);

// source put upright by its EXIF orientation (1 to 8), then turned by
// rotation degrees clockwise (0, 90, 180 or 270).
Raster Orient(const Raster& source, int exifOrientation, int rotation);

// A picture as YCbCr planes of JFIF's full range, each a grey Raster: the
// luma at the picture's size, the chroma at the size its decoder gave or,
// once sized for a 4:2:0 encoder, at half of each side rounded up. A JPEG
// bound for WebP stays in these planes: no conversion to RGB and back, and
// the chroma is resized straight to the quarter of the pixels kept of it.
struct YcbcrPlanes {
    Raster luma;
    Raster blue;  // Cb
    Raster red;   // Cr
};

// The luma resized to width x height, the chroma to (width + 1) / 2 x
// (height + 1) / 2, each as Resize does.
YcbcrPlanes ResizeTo420(const YcbcrPlanes& source, int width, int height);

// Each plane oriented as Orient does.
YcbcrPlanes Orient(const YcbcrPlanes& source, int exifOrientation, int rotation);

}  // namespace thumb
