#include "sizes.h"

#include <algorithm>
#include <cmath>

namespace thumb {
namespace {

struct NamedSize {
    std::string_view name;
    int box;
};

constexpr NamedSize kSizes[] = {
    {"small", 256},
    {"medium", 512},
    {"large", 1024},
    {"xl", 2048},
};

}  // namespace

std::optional<int> BoxForSizeName(std::string_view sizeName) {
    for (const NamedSize& size : kSizes) {
        if (size.name == sizeName) {
            return size.box;
        }
    }
    return std::nullopt;
}

std::pair<int, int> FitInBox(int width, int height, int box) {
    if (width <= box && height <= box) {
        return {width, height};
    }
    double scale = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
    auto fit = [scale, box](int side) {
        return std::clamp(static_cast<int>(std::lround(side * scale)), 1, box);
    };
    return {fit(width), fit(height)};
}

std::optional<int> NormaliseRotation(int degreesClockwise) {
    if (degreesClockwise % 90 != 0) {
        return std::nullopt;
    }
    int turned = degreesClockwise % 360;
    return turned < 0 ? turned + 360 : turned;
}

}  // namespace thumb
