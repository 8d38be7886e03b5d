#include "sizes.h"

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

std::optional<int> NormaliseRotation(int degreesClockwise) {
    if (degreesClockwise % 90 != 0) {
        return std::nullopt;
    }
    int turned = degreesClockwise % 360;
    return turned < 0 ? turned + 360 : turned;
}

}  // namespace thumb
