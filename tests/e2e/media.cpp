#include "media.h"

#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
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

std::string Be(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

std::string Box(const char* type, const std::string& payload) {
    return Be(payload.size() + 8, 4) + type + payload;
}

std::string FullBox(const char* type, int version, const std::string& payload) {
    return Box(type, Be(static_cast<uint64_t>(version) << 24, 4) + payload);
}

// The box of that type in an ISO media file, whole; empty when none.
std::string FindBox(const std::string& file, const char* type) {
    size_t at = file.find(type);
    if (at < 4 || at == std::string::npos) {
        return {};
    }
    size_t size = 0;
    for (size_t i = at - 4; i < at; ++i) {
        size = size << 8 | static_cast<unsigned char>(file[i]);
    }
    return size >= 8 && at - 4 + size <= file.size() ? file.substr(at - 4, size) : std::string();
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
            bytes.append(buffer, got);
        }
        std::fclose(file);
    }
    return bytes;
}

}  // namespace

bool WriteTiledHeic(const std::string& path, int tilesAcross, std::string& error) {
    // heif-enc rather than libvips: x265 would run in the suite's process.
    const std::string picture = path + ".tile.png";
    const std::string tilePath = path + ".tile.heic";
    if (!WriteQuadrantImage(picture, 128, 128, error)) {
        return false;
    }
    int status = test_support::RunProgram({ZE_HEIF_ENC, "--quality", "50", picture, "-o", tilePath});
    std::string tile = ReadAll(tilePath);
    std::remove(picture.c_str());
    std::remove(tilePath.c_str());
    if (status != 0) {
        error = "heif-enc could not write " + tilePath;
        return false;
    }
    std::string hvcC = FindBox(tile, "hvcC");
    std::string mdat = FindBox(tile, "mdat");
    if (hvcC.empty() || mdat.size() <= 8) {
        error = "no HEVC tile in what libvips wrote";
        return false;
    }
    const std::string tileData = mdat.substr(8);
    const int tiles = tilesAcross * tilesAcross;
    const std::string ispe = FullBox("ispe", 0, Be(128, 4) + Be(128, 4));
    // Item 1 the grid, the primary; items 2 on its tiles, all of them the
    // same bytes; the grid's own data first in the mdat.
    const std::string grid = std::string{0, 0, static_cast<char>(tilesAcross - 1), static_cast<char>(tilesAcross - 1)} +
                             Be(128, 2) + Be(128, 2);
    std::string infes = FullBox("infe", 2, Be(1, 2) + Be(0, 2) + "grid" + std::string(1, '\0'));
    std::string references = Be(1, 2) + Be(static_cast<uint64_t>(tiles), 2);
    std::string associations = Be(1, 2) + std::string{1, static_cast<char>(0x80 | 2)};
    for (int item = 2; item < tiles + 2; ++item) {
        infes += FullBox("infe", 2, Be(static_cast<uint64_t>(item), 2) + Be(0, 2) + "hvc1" + std::string(1, '\0'));
        references += Be(static_cast<uint64_t>(item), 2);
        associations += Be(static_cast<uint64_t>(item), 2) + std::string{2, static_cast<char>(0x81), 0x02};
    }
    const std::string ftyp = Box("ftyp", std::string("heic") + Be(0, 4) + "mif1heic");
    auto meta = [&](size_t dataStart) {
        std::string locations = Be(0x4400, 2) + Be(static_cast<uint64_t>(tiles + 1), 2) + Be(1, 2) + Be(0, 2) +
                                Be(1, 2) + Be(dataStart, 4) + Be(grid.size(), 4);
        for (int item = 2; item < tiles + 2; ++item) {
            locations += Be(static_cast<uint64_t>(item), 2) + Be(0, 2) + Be(1, 2) + Be(dataStart + grid.size(), 4) +
                         Be(tileData.size(), 4);
        }
        return FullBox("meta", 0,
                       FullBox("hdlr", 0, Be(0, 4) + "pict" + std::string(13, '\0')) + FullBox("pitm", 0, Be(1, 2)) +
                           FullBox("iloc", 0, locations) +
                           FullBox("iinf", 0, Be(static_cast<uint64_t>(tiles + 1), 2) + infes) +
                           FullBox("iref", 0, Box("dimg", references)) +
                           Box("iprp", Box("ipco", hvcC + ispe) +
                                           FullBox("ipma", 0, Be(static_cast<uint64_t>(tiles + 1), 4) + associations)));
    };
    const size_t dataStart = ftyp.size() + meta(0).size() + 8;
    const std::string file = ftyp + meta(dataStart) + Box("mdat", grid + tileData);
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
        if (std::fclose(out) == 0 && written) {
            return true;
        }
    }
    error = "cannot write " + path;
    return false;
}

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
