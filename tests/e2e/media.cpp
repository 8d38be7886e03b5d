#include "media.h"

#include <vips/vips.h>

#include <memory>
#include <vector>

#include "tests/webfm/test_support.h"

namespace e2e {
namespace {

struct Unref {
    void operator()(void* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};

std::string TakeVipsError() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    return text;
}

Colour Classify(const double* rgb) {
    auto high = [](double value) { return value > 170; };
    auto low = [](double value) { return value < 90; };
    if (high(rgb[0]) && high(rgb[1]) && high(rgb[2])) {
        return Colour::White;
    }
    if (high(rgb[0]) && low(rgb[1]) && low(rgb[2])) {
        return Colour::Red;
    }
    if (low(rgb[0]) && high(rgb[1]) && low(rgb[2])) {
        return Colour::Green;
    }
    if (low(rgb[0]) && low(rgb[1]) && high(rgb[2])) {
        return Colour::Blue;
    }
    return Colour::Other;
}

Colour ColourAt(VipsImage* image, int x, int y) {
    double* values = nullptr;
    int count = 0;
    if (vips_getpoint(image, &values, &count, x, y, nullptr) != 0) {
        vips_error_clear();
        return Colour::Other;
    }
    std::unique_ptr<double, GFree> owned(values);
    return count >= 3 ? Classify(values) : Colour::Other;
}

}  // namespace

bool WriteQuadrantImage(const std::string& path, int width, int height, std::string& error) {
    static const unsigned char kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* colour = kColours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
            unsigned char* pixel = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3];
            pixel[0] = colour[0];
            pixel[1] = colour[1];
            pixel[2] = colour[2];
        }
    }
    ImagePtr image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3,
                                                   VIPS_FORMAT_UCHAR));
    if (!image || vips_image_write_to_file(image.get(), path.c_str(), nullptr) != 0) {
        error = "writing " + path + ": " + TakeVipsError();
        return false;
    }
    return true;
}

bool WriteVideo(const std::string& path, int width, int height, std::string& error) {
    std::string source = "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    int status = test_support::RunProgram({ZE_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", "1",
                                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
    if (status != 0) {
        error = "ffmpeg could not write " + path;
        return false;
    }
    return true;
}

const char* ColourName(Colour colour) {
    switch (colour) {
        case Colour::Red:
            return "red";
        case Colour::Green:
            return "green";
        case Colour::Blue:
            return "blue";
        case Colour::White:
            return "white";
        case Colour::Other:
            break;
    }
    return "other";
}

std::optional<Picture> DecodeJpeg(const std::string& bytes) {
    if (bytes.size() < 4 || bytes.compare(0, 3, "\xFF\xD8\xFF") != 0) {
        return std::nullopt;
    }
    ImagePtr image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    if (!image) {
        vips_error_clear();
        return std::nullopt;
    }
    Picture picture;
    picture.width = vips_image_get_width(image.get());
    picture.height = vips_image_get_height(image.get());
    int left = picture.width / 8;
    int right = picture.width - 1 - picture.width / 8;
    int top = picture.height / 8;
    int bottom = picture.height - 1 - picture.height / 8;
    picture.topLeft = ColourAt(image.get(), left, top);
    picture.topRight = ColourAt(image.get(), right, top);
    picture.bottomLeft = ColourAt(image.get(), left, bottom);
    picture.bottomRight = ColourAt(image.get(), right, bottom);
    return picture;
}

}  // namespace e2e
