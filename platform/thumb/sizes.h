// What a thumbnail request may ask for: a named size and a rotation.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace thumb {

// The edge of the square box that a thumbnail of each size fits inside, in
// pixels; the image keeps its aspect ratio and is never enlarged:
//   "small" 256, "medium" 512, "large" 1024, "xl" 2048.
// Any other name, "original" included (that is the file, not a thumbnail),
// gives nullopt.
std::optional<int> BoxForSizeName(std::string_view sizeName);

// The size of a width x height picture fitted inside a box x box square,
// keeping its aspect ratio and never enlarged; at least 1 x 1.
std::pair<int, int> FitInBox(int width, int height, int box);

// The rotation to apply after the image has been put upright by its EXIF
// orientation: degrees clockwise, a multiple of 90, taken modulo 360 (so -90
// is 270). Gives 0, 90, 180 or 270, or nullopt for any other value.
std::optional<int> NormaliseRotation(int degreesClockwise);

}  // namespace thumb
