// Real images and videos for the suite, made at run time, and what a test
// reads back from a thumbnail: its size and the colours of its corners.
#pragma once

#include <optional>
#include <string>

namespace e2e {

// An image of four coloured quadrants (red top left, green top right, blue
// bottom left, white bottom right), so that a turn shows in its corners.
// The format follows the name's suffix (.jpg, .png, .webp). False with
// error set when libvips could not write it.
bool WriteQuadrantImage(const std::string& path, int width, int height, std::string& error);

// A HEIC of 128 x 128 pixels made of tilesAcross x tilesAcross tiles of
// that size, which share their bytes: each is decoded, and all but the
// first are cut away. A few bytes for each tile, and as many decodes.
bool WriteTiledHeic(const std::string& path, int tilesAcross, std::string& error);

// A short H.264 video made by ffmpeg.
bool WriteVideo(const std::string& path, int width, int height, std::string& error);

enum class Colour { Red, Green, Blue, White, Other };
const char* ColourName(Colour colour);

struct Picture {
    int width = 0;
    int height = 0;
    // The colours near each corner, sampled an eighth of the way in.
    Colour topLeft = Colour::Other;
    Colour topRight = Colour::Other;
    Colour bottomLeft = Colour::Other;
    Colour bottomRight = Colour::Other;
};

// The JPEG in bytes as libvips decodes it; nullopt when it is no JPEG.
std::optional<Picture> DecodeJpeg(const std::string& bytes);

}  // namespace e2e
