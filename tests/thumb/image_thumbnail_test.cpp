// Images through the real libvips loaders: sizes, orientation, rotation,
// metadata, limits, damaged files and files that are not what they are named.
#include <arpa/inet.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thumb/colour_profile.h"
#include "platform/thumb/encode.h"
#include "platform/thumb/image_thumbnail.h"
#include "platform/thumb/jpeg_decoder.h"
#include "platform/thumb/sizes.h"
#include "platform/webfm/descriptor_path.h"
#include "support.h"

namespace {

using namespace thumbtest;

constexpr std::array<int, 3> kRed{255, 0, 0};
constexpr std::array<int, 3> kBlue{0, 0, 255};
constexpr std::array<int, 3> kWhite{255, 255, 255};

class ImageThumbnails : public testing::Test {
protected:
    void SetUp() override { InstallTestConfig(m_data.Path()); }

    // The thumbnail of path, decoded; fails the test when none is made.
    thumb::ImagePtr Thumbnail(const std::string& path, int rotate = 0, const char* size = "small") {
        Reply reply = RunProducer(path, rotate, false, size);
        EXPECT_TRUE(reply.returned) << path;
        EXPECT_EQ(ProblemsOfThumbnailReply(reply), "") << path;
        return DecodeJpeg(reply.body);
    }

    // What MakeImageThumbnail says of path, under the installed limits.
    thumb::Result<std::string> Make(const std::string& path, int box = 256) {
        OpenedFile opened(path);
        thumb::Result<thumb::InputFile> file =
            thumb::OpenInputFile(opened.DescriptorPath(), false, cfg::CurrentConfig().limits);
        if (!file.Ok()) {
            return file.Error();
        }
        return thumb::MakeImageThumbnail(file.Value(), box, 0, cfg::CurrentConfig().limits,
                                         thumb::Deadline::After(20));
    }

    // The same as WebP, turned by rotate, before deadline.
    thumb::Result<std::string> MakeWebp(const std::string& path, int box, int rotate,
                                        const thumb::Deadline& deadline = thumb::Deadline::After(20)) {
        OpenedFile opened(path);
        thumb::Result<thumb::InputFile> file =
            thumb::OpenInputFile(opened.DescriptorPath(), false, cfg::CurrentConfig().limits);
        if (!file.Ok()) {
            return file.Error();
        }
        return thumb::MakeImageThumbnail(file.Value(), box, rotate, cfg::CurrentConfig().limits, deadline,
                                         thumb::OutputFormat::WebP);
    }

    TempDir m_data;
    TempDir m_files;
};

TEST_F(ImageThumbnails, FitsEachNamedBoxWithoutEnlarging) {
    std::string wide = m_files.Write("wide.jpg", TwoColourJpeg(3000, 1500, kRed, kBlue, 0));
    std::string tiny = m_files.Write("tiny.png", TwoColourPng(100, 40, kRed, kBlue));
    struct Case {
        const std::string& path;
        const char* size;
        int width;
        int height;
    } cases[] = {
        {wide, "small", 256, 128}, {wide, "medium", 512, 256}, {wide, "large", 1024, 512},
        {wide, "xl", 2048, 1024},  {tiny, "small", 100, 40},   {tiny, "xl", 100, 40},
    };
    for (const Case& c : cases) {
        thumb::ImagePtr image = Thumbnail(c.path, 0, c.size);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->Xsize, c.width) << c.path << " " << c.size;
        EXPECT_EQ(image->Ysize, c.height) << c.path << " " << c.size;
        EXPECT_EQ(image->Bands, 3);
        EXPECT_TRUE(Near(MeanColour(image.get(), 0.05, 0.1, 0.3, 0.8), kRed)) << c.size;
        EXPECT_TRUE(Near(MeanColour(image.get(), 0.65, 0.1, 0.3, 0.8), kBlue))
            << c.size << " " << testing::PrintToString(MeanColour(image.get(), 0.65, 0.1, 0.3, 0.8));
    }
}

// Stored with the red half on the left; each EXIF orientation says how the
// stored picture must be turned or mirrored to be seen upright.
TEST_F(ImageThumbnails, ExifOrientationIsAppliedThenTheRequestedRotation) {
    struct Case {
        int orientation;
        int rotate;
        bool portrait;
        const char* redSide;  // where the red half ends up
    } cases[] = {
        {1, 0, false, "left"},  {2, 0, false, "right"}, {3, 0, false, "right"}, {6, 0, true, "top"},
        {8, 0, true, "bottom"}, {1, 90, true, "top"},   {1, -90, true, "bottom"}, {1, 180, false, "right"},
        {6, 90, false, "right"}, {6, 270, false, "left"}, {8, 450, false, "left"},
    };
    for (const Case& c : cases) {
        std::string path = m_files.Write("o" + std::to_string(c.orientation) + ".jpg",
                                         TwoColourJpeg(400, 300, kRed, kBlue, c.orientation));
        thumb::ImagePtr image = Thumbnail(path, c.rotate);
        ASSERT_TRUE(image);
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " rotate " + std::to_string(c.rotate));
        EXPECT_EQ(image->Xsize < image->Ysize, c.portrait);
        std::string side = c.redSide;
        double l = side == "right" ? 0.6 : 0.05, t = side == "bottom" ? 0.6 : 0.05;
        double w = side == "top" || side == "bottom" ? 0.9 : 0.35, h = side == "left" || side == "right" ? 0.9 : 0.35;
        EXPECT_TRUE(Near(MeanColour(image.get(), l, t, w, h), kRed)) << side;
    }
}

// The corpus's photographs are one picture stored in each of the nine ways:
// every one must look like the one stored upright, and unlike it turned.
TEST_F(ImageThumbnails, OrientationSetComesOutUpright) {
    for (const char* shape : {"Landscape", "Portrait"}) {
        thumb::ImagePtr upright = Thumbnail(CorpusPath(std::string("exif-orientation/") + shape + "_1.jpg"));
        ASSERT_TRUE(upright);
        for (int orientation = 0; orientation <= 8; ++orientation) {
            std::string name = std::string(shape) + "_" + std::to_string(orientation) + ".jpg";
            thumb::ImagePtr image = Thumbnail(CorpusPath("exif-orientation/" + name));
            ASSERT_TRUE(image) << name;
            EXPECT_LT(MeanDifference(image.get(), upright.get()), 12) << name;
            VipsImage* turned = nullptr;
            ASSERT_EQ(vips_rot(upright.get(), &turned, VIPS_ANGLE_D180, nullptr), 0);
            thumb::ImagePtr owned(turned);
            EXPECT_GT(MeanDifference(image.get(), turned), 25) << name;
        }
    }
}

// What libvips's whole pipeline makes of path (shrink-on-load, Lanczos-3,
// autorotation, the profile converted to sRGB, transparency on white),
// saved at quality: at 80, the thumbnails the JPEG and PNG paths made
// before they decoded by themselves.
thumb::ImagePtr LibvipsThumbnail(const std::string& path, int box, int quality) {
    for (const char* loader : {"VipsForeignLoadJpegFile", "VipsForeignLoadPngFile"}) {
        vips_operation_block_set(loader, FALSE);
    }
    thumb::ImagePtr header(vips_image_new_from_file(path.c_str(), nullptr));
    if (!header) {
        return nullptr;
    }
    const char* profile = vips_image_get_typeof(header.get(), VIPS_META_ICC_NAME) != 0 ? "export_profile" : nullptr;
    VipsImage* raw = nullptr;
    if (vips_thumbnail(path.c_str(), &raw, box, "height", box, "size", VIPS_SIZE_DOWN, profile, "srgb", nullptr) != 0) {
        return nullptr;
    }
    thumb::ImagePtr thumbnail(raw);
    if (vips_image_get_interpretation(thumbnail.get()) != VIPS_INTERPRETATION_sRGB) {
        EXPECT_EQ(vips_colourspace(thumbnail.get(), &raw, VIPS_INTERPRETATION_sRGB, nullptr), 0);
        thumbnail.reset(raw);
    }
    if (vips_image_hasalpha(thumbnail.get())) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        EXPECT_EQ(vips_flatten(thumbnail.get(), &raw, "background", white, nullptr), 0);
        vips_area_unref(VIPS_AREA(white));
        thumbnail.reset(raw);
    }
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(thumbnail.get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
        return nullptr;
    }
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return DecodeJpeg(bytes);
}

// Landscape_1 saved again with libvips's own sRGB profile embedded, as
// cameras and phones tag their JPEGs.
std::string SrgbTaggedJpeg(const TempDir& folder) {
    vips_operation_block_set("VipsForeignLoadJpegFile", FALSE);
    thumb::ImagePtr image(vips_image_new_from_file(CorpusPath("exif-orientation/Landscape_1.jpg").c_str(), nullptr));
    EXPECT_TRUE(image);
    std::string path = folder.Path() + "/srgb-tagged.jpg";
    EXPECT_EQ(vips_jpegsave(image.get(), path.c_str(), "Q", 90, "profile", "srgb", nullptr), 0);
    return path;
}

// The ICC profile embedded in the JPEG at path, empty without one.
std::string EmbeddedProfile(const std::string& path) {
    vips_operation_block_set("VipsForeignLoadJpegFile", FALSE);
    thumb::ImagePtr image(vips_image_new_from_file(path.c_str(), nullptr));
    const void* data = nullptr;
    size_t length = 0;
    if (!image || vips_image_get_blob(image.get(), VIPS_META_ICC_NAME, &data, &length) != 0) {
        vips_error_clear();
        return {};
    }
    return std::string(static_cast<const char*>(data), length);
}

enum class PngKind { Plain, Interlaced, SixteenBits, WithAlpha };

// A photograph of the corpus (Landscape_6: stored sideways, its EXIF says
// so) as a PNG of kind, the EXIF kept in an eXIf chunk.
std::string PhotoAsPng(const TempDir& folder, PngKind kind) {
    vips_operation_block_set("VipsForeignLoadJpegFile", FALSE);
    thumb::ImagePtr image(vips_image_new_from_file(CorpusPath("exif-orientation/Landscape_6.jpg").c_str(), nullptr));
    EXPECT_TRUE(image);
    VipsImage* raw = nullptr;
    if (kind == PngKind::SixteenBits) {
        EXPECT_EQ(vips_colourspace(image.get(), &raw, VIPS_INTERPRETATION_RGB16, nullptr), 0);
        image.reset(raw);
    }
    if (kind == PngKind::WithAlpha) {
        // Opaque on the left, clear on the right.
        VipsImage* ramp = nullptr;
        EXPECT_EQ(vips_xyz(&ramp, image->Xsize, image->Ysize, nullptr), 0);
        thumb::ImagePtr coordinates(ramp);
        VipsImage* x = nullptr;
        EXPECT_EQ(vips_extract_band(coordinates.get(), &x, 0, nullptr), 0);
        thumb::ImagePtr column(x);
        VipsImage* alpha = nullptr;
        EXPECT_EQ(vips_linear1(column.get(), &alpha, -255.0 / image->Xsize, 255.0, "uchar", TRUE, nullptr), 0);
        thumb::ImagePtr alphaBand(alpha);
        EXPECT_EQ(vips_bandjoin2(image.get(), alphaBand.get(), &raw, nullptr), 0);
        image.reset(raw);
    }
    std::string path = folder.Path() + "/photo-" + std::to_string(static_cast<int>(kind)) + ".png";
    EXPECT_EQ(vips_pngsave(image.get(), path.c_str(), "compression", 1, "interlace", kind == PngKind::Interlaced,
                           nullptr),
              0);
    return path;
}

// JPEG and PNG are decoded, resized and turned without libvips; the
// thumbnails must be the ones libvips made, to within the JPEG encoding's
// own noise (how far the same thumbnail saved at quality 95 lies from it):
// DCT scales of 1/4, 1/2 and 1, EXIF orientations (in a PNG's eXIf too), a
// progressive and an arithmetic-coded JPEG, files with an Adobe RGB and an
// sRGB profile, and PNG plain, interlaced, with 16 bits a sample and with
// transparency.
TEST_F(ImageThumbnails, ThumbnailsMatchThoseOfTheLibvipsPipeline) {
    struct Case {
        std::string path;
        int box;
    } cases[] = {
        {CorpusPath("exif-orientation/Landscape_1.jpg"), 256},
        {CorpusPath("exif-orientation/Landscape_1.jpg"), 1024},
        {CorpusPath("exif-orientation/Portrait_6.jpg"), 256},
        {CorpusPath("exif-orientation/Landscape_5.jpg"), 512},
        {CorpusPath("libjpeg-turbo/testorig.jpg"), 64},
        {CorpusPath("libjpeg-turbo/testimgint.jpg"), 64},
        {CorpusPath("libjpeg-turbo/testimgari.jpg"), 100},
        {CorpusPath("libvips-testsuite/sample.jpg"), 128},
        {SrgbTaggedJpeg(m_files), 256},
        {PhotoAsPng(m_files, PngKind::Plain), 256},
        {PhotoAsPng(m_files, PngKind::Plain), 1024},
        {PhotoAsPng(m_files, PngKind::Interlaced), 256},
        {PhotoAsPng(m_files, PngKind::SixteenBits), 300},
        {PhotoAsPng(m_files, PngKind::WithAlpha), 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + std::to_string(c.box));
        thumb::Result<std::string> made = Make(c.path, c.box);
        ASSERT_TRUE(made.Ok()) << made.Error().detail;
        thumb::ImagePtr ours = DecodeJpeg(made.Value());
        thumb::ImagePtr before = LibvipsThumbnail(c.path, c.box, 80);
        thumb::ImagePtr finer = LibvipsThumbnail(c.path, c.box, 95);
        ASSERT_TRUE(ours && before && finer);
        ASSERT_EQ(ours->Xsize, before->Xsize);
        ASSERT_EQ(ours->Ysize, before->Ysize);
        EXPECT_LT(MeanDifference(ours.get(), before.get()), MeanDifference(finer.get(), before.get()));
    }
}

// Only an sRGB profile lets a JPEG skip the colour conversion; anything
// that is not plainly one keeps it.
TEST_F(ImageThumbnails, OnlyAnSrgbProfileCountsAsSrgb) {
    std::string srgb = EmbeddedProfile(SrgbTaggedJpeg(m_files));
    std::string adobe = EmbeddedProfile(CorpusPath("libvips-testsuite/sample.jpg"));
    ASSERT_FALSE(srgb.empty());
    ASSERT_FALSE(adobe.empty());
    std::string renamed = srgb;
    size_t name = renamed.find("sRGB");
    ASSERT_NE(name, std::string::npos);
    renamed[name] = 'x';
    struct Case {
        const char* what;
        std::string profile;
        bool isSrgb;
    } cases[] = {
        {"libvips's sRGB", srgb, true},
        {"Adobe RGB (1998)", adobe, false},
        {"sRGB renamed", renamed, false},
        {"sRGB cut short", srgb.substr(0, srgb.size() / 2), false},
        {"a header alone", srgb.substr(0, 132), false},
        {"nothing", "", false},
        {"text", std::string(600, 's'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumb::IsSrgbProfile(c.profile), c.isSrgb) << c.what;
    }
}

// CMYK JPEG, as print workflows write it, is left to libvips and its
// CMYK conversion: the halves keep their hues.
TEST_F(ImageThumbnails, CmykJpegComesOutInItsColours) {
    std::vector<unsigned char> pixels(400 * 300 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        bool left = (i / 4) % 400 < 200;
        const unsigned char cyan = left ? 0 : 255, magenta = 255, yellow = left ? 255 : 0;
        pixels[i] = cyan;
        pixels[i + 1] = magenta;
        pixels[i + 2] = yellow;
        pixels[i + 3] = 0;
    }
    thumb::ImagePtr cmyk(vips_image_new_from_memory(pixels.data(), pixels.size(), 400, 300, 4, VIPS_FORMAT_UCHAR));
    ASSERT_TRUE(cmyk);
    cmyk->Type = VIPS_INTERPRETATION_CMYK;
    void* buffer = nullptr;
    size_t length = 0;
    ASSERT_EQ(vips_jpegsave_buffer(cmyk.get(), &buffer, &length, "Q", 90, nullptr), 0);
    std::string path = m_files.Write("cmyk.jpg", std::string(static_cast<const char*>(buffer), length));
    g_free(buffer);

    thumb::ImagePtr image = Thumbnail(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Xsize, 256);
    EXPECT_EQ(image->Bands, 3);
    std::array<double, 3> red = MeanColour(image.get(), 0.05, 0.1, 0.3, 0.8);
    std::array<double, 3> blue = MeanColour(image.get(), 0.65, 0.1, 0.3, 0.8);
    EXPECT_GT(red[0], red[1] + 100) << testing::PrintToString(red);
    EXPECT_GT(red[0], red[2] + 100) << testing::PrintToString(red);
    EXPECT_GT(blue[2], blue[0] + 50) << testing::PrintToString(blue);
    EXPECT_GT(blue[2], blue[1] + 50) << testing::PrintToString(blue);
}

// A camera's HEIC carries a small picture beside the large one; it may
// stand for the file only in a box it fills, never enlarged to a larger one.
TEST_F(ImageThumbnails, HeicEmbeddedThumbnailServesOnlyTheBoxesItCovers) {
    std::string png = m_files.Write("photo.png", TwoColourPng(1200, 750, kRed, kBlue));
    std::string heic = m_files.Path() + "/photo.heic";
    std::string command = std::string(HEIF_ENC_PROGRAM) + " --quality 80 --thumb 320 '" + png + "' -o '" + heic +
                          "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct Case {
        const char* size;
        int width;
        int height;
    } cases[] = {{"small", 256, 160}, {"medium", 512, 320}, {"xl", 1200, 750}};
    for (const Case& c : cases) {
        thumb::ImagePtr image = Thumbnail(heic, 0, c.size);
        ASSERT_TRUE(image) << c.size;
        EXPECT_EQ(image->Xsize, c.width) << c.size;
        EXPECT_EQ(image->Ysize, c.height) << c.size;
        EXPECT_TRUE(Near(MeanColour(image.get(), 0.05, 0.1, 0.3, 0.8), kRed)) << c.size;
        EXPECT_TRUE(Near(MeanColour(image.get(), 0.65, 0.1, 0.3, 0.8), kBlue)) << c.size;
    }
}

TEST_F(ImageThumbnails, NoMetadataSurvives) {
    // Landscape_6 carries EXIF (with its orientation); the PNG a text chunk.
    for (const std::string& path : {CorpusPath("exif-orientation/Landscape_6.jpg"),
                                    CorpusPath("pngsuite/png/ctzn0g04.png")}) {
        Reply reply = RunProducer(path, 0, false, "small");
        ASSERT_TRUE(reply.returned) << path;
        thumb::ImagePtr image = DecodeJpeg(reply.body);
        ASSERT_TRUE(image);
        for (const char* field : {VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME, VIPS_META_IPTC_NAME,
                                  VIPS_META_ICC_NAME, "jpeg-comment-0"}) {
            EXPECT_EQ(vips_image_get_typeof(image.get(), field), 0u) << path << " keeps " << field;
        }
        EXPECT_EQ(reply.body.find("Exif"), std::string::npos);
    }
}

TEST_F(ImageThumbnails, TransparencyLiesOnWhite) {
    VipsImage* clear = nullptr;
    ASSERT_EQ(vips_black(&clear, 40, 30, "bands", 4, nullptr), 0);
    thumb::ImagePtr transparent(clear);
    transparent->Type = VIPS_INTERPRETATION_sRGB;
    void* buffer = nullptr;
    size_t length = 0;
    ASSERT_EQ(vips_pngsave_buffer(transparent.get(), &buffer, &length, nullptr), 0);
    std::string path = m_files.Write("clear.png", std::string(static_cast<const char*>(buffer), length));
    g_free(buffer);
    thumb::ImagePtr image = Thumbnail(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Bands, 3);
    EXPECT_TRUE(Near(MeanColour(image.get(), 0, 0, 0.1, 0.1), kWhite, 10));
}

TEST_F(ImageThumbnails, ServedFormatsFromTheCorpus) {
    for (const char* name : {"libjpeg-turbo/testorig.jpg", "pngsuite/png/basn2c16.png", "libvips-testsuite/1.webp",
                             "libvips-testsuite/looks-like-svg.webp", "libheif-fuzzing/colors-no-alpha.heic",
                             "libvips-testsuite/cogs.gif", "image-tiff/images/rgb-3c-16b.tiff"}) {
        Reply reply = RunProducer(CorpusPath(name), 0, false, "small");
        EXPECT_TRUE(reply.returned) << name;
        EXPECT_EQ(ProblemsOfThumbnailReply(reply), "") << name;
    }
}

// A 30000 x 30000 PNG is a few dozen bytes of header; decoding it would
// need 2.7 GB. The header alone refuses it.
TEST_F(ImageThumbnails, PixelBombIsRefusedOnItsHeader) {
    std::string header(13, '\0');
    uint32_t side = htonl(30000);
    std::memcpy(&header[0], &side, 4);
    std::memcpy(&header[4], &side, 4);
    header[8] = 8;  // bit depth
    header[9] = 2;  // RGB
    std::string row(1 + 30000 * 3, '\0');
    uLongf packedSize = compressBound(static_cast<uLong>(row.size()));
    std::string packed(packedSize, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(row.data()),
             static_cast<uLong>(row.size()));
    packed.resize(packedSize);
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", packed) +
                      PngChunk("IEND", "");
    std::string path = m_files.Write("bomb.png", png);

    thumb::Result<std::string> made = Make(path);
    ASSERT_FALSE(made.Ok());
    EXPECT_EQ(made.Error().refusal, thumb::Refusal::TooManyPixels) << made.Error().detail;
    EXPECT_FALSE(RunProducer(path, 0, false, "small").returned);
}

TEST_F(ImageThumbnails, InterlacedImagesHaveTheLowerBound) {
    std::string progressive = m_files.Write("p.jpg", TwoColourJpeg(400, 300, kRed, kBlue, 0, true));
    std::string scanPerComponent = m_files.Write("s.jpg", ScanPerComponentJpeg(400, 300));
    std::string baseline = m_files.Write("b.jpg", TwoColourJpeg(400, 300, kRed, kBlue, 0, false));
    std::string interlacedPng = CorpusPath("pngsuite/png/basi2c08.png");  // 32 x 32, Adam7
    std::string plainPng = CorpusPath("pngsuite/png/basn2c08.png");
    InstallTestConfig(m_data.Path(), [](cfg::Config& config) { config.limits.maxInterlacedPixels = 1000; });
    for (const std::string& path : {progressive, scanPerComponent, interlacedPng}) {
        thumb::Result<std::string> made = Make(path);
        ASSERT_FALSE(made.Ok()) << path;
        EXPECT_EQ(made.Error().refusal, thumb::Refusal::TooManyPixels) << path;
    }
    for (const std::string& path : {baseline, plainPng}) {
        EXPECT_TRUE(Make(path).Ok()) << path;
    }
    InstallTestConfig(m_data.Path(), [](cfg::Config& config) { config.limits.maxPixels = 1000; });
    EXPECT_EQ(Make(plainPng).Error().refusal, thumb::Refusal::TooManyPixels);
}

// A decode past its deadline stops with that reason, not as damaged data:
// a progressive JPEG (decoded whole before its first row), a baseline one
// and a PNG.
TEST_F(ImageThumbnails, ADecodePastItsDeadlineStopsAsSuch) {
    std::vector<std::string> paths = {
        m_files.Write("p.jpg", TwoColourJpeg(1200, 800, kRed, kBlue, 0, true)),
        m_files.Write("b.jpg", TwoColourJpeg(1200, 800, kRed, kBlue, 0, false)),
        m_files.Write("i.png", TwoColourPng(1200, 800, kRed, kBlue)),
    };
    thumb::Deadline deadline = thumb::Deadline::After(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const std::string& path : paths) {
        OpenedFile opened(path);
        thumb::Result<thumb::InputFile> file =
            thumb::OpenInputFile(opened.DescriptorPath(), false, cfg::CurrentConfig().limits);
        ASSERT_TRUE(file.Ok());
        thumb::Result<std::string> made =
            thumb::MakeImageThumbnail(file.Value(), 256, 0, cfg::CurrentConfig().limits, deadline);
        ASSERT_FALSE(made.Ok()) << path;
        EXPECT_EQ(made.Error().refusal, thumb::Refusal::DeadlineExceeded) << path << ": " << made.Error().detail;
    }
}

// The extension alone chooses the loader, and only after the file's first
// bytes agree with it: none of these reaches a decoder.
TEST_F(ImageThumbnails, FilesThatAreNotWhatTheyAreNamedAreRefusedBeforeAnyLoader) {
    struct Case {
        std::string source;
        const char* name;
    } cases[] = {
        {CorpusPath("pngsuite/png/basn2c08.png"), "png.jpg"},
        {CorpusPath("libvips-testsuite/logo.svg"), "svg.jpg"},
        {CorpusPath("libvips-testsuite/blankpage.pdf"), "pdf.png"},
        {CorpusPath("libvips-testsuite/truncated.svgz"), "svgz.jpg"},
        {CorpusPath("libvips-testsuite/rgba-correct.ppm"), "ppm.webp"},
        {CorpusPath("libvips-testsuite/favicon.ico"), "ico.gif"},
        {CorpusPath("libjpeg-turbo/testorig.jpg"), "jpeg.tif"},
        {"", "text.jpg"},
    };
    for (const Case& c : cases) {
        std::string path = c.source.empty() ? m_files.Write(c.name, "just some text, no picture\n")
                                            : m_files.Copy(c.source, c.name);
        auto started = std::chrono::steady_clock::now();
        thumb::Result<std::string> made = Make(path);
        ASSERT_FALSE(made.Ok()) << c.name;
        EXPECT_EQ(made.Error().refusal, thumb::Refusal::ContentMismatch) << c.name << ": " << made.Error().detail;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
        Reply reply = RunProducer(path, 0, false, "small");
        EXPECT_FALSE(reply.returned) << c.name;
        EXPECT_TRUE(reply.raw.empty()) << c.name;
    }
}

// Damage that loses pixels refuses the file; damage the decoder only warns
// about, such as a wrong checksum over intact data, does not.
TEST_F(ImageThumbnails, DamagedFilesAreRefusedWithoutACrash) {
    std::string whole = ReadFileBytes(CorpusPath("exif-orientation/Landscape_1.jpg"));
    std::vector<std::string> paths = {
        m_files.Write("half.jpg", whole.substr(0, whole.size() / 2)),
        m_files.Write("header-only.jpg", whole.substr(0, 1200)),
        CorpusPath("libvips-testsuite/truncated.jpg"),
        CorpusPath("libvips-testsuite/truncated.gif"),
    };
    for (const char* name : {"xc1n0g08", "xc9n2c08", "xcrn0g04", "xd0n2c08", "xd3n2c08", "xd9n2c08",
                             "xdtn0g01", "xhdn0g08", "xlfn0g04", "xs1n0g01", "xs2n0g01", "xs4n0g01", "xs7n0g01"}) {
        paths.push_back(CorpusPath(std::string("pngsuite/png/") + name + ".png"));
    }
    for (const std::string& path : paths) {
        Reply reply = RunProducer(path, 0, false, "small");
        EXPECT_FALSE(reply.returned) << path;
        EXPECT_TRUE(reply.raw.empty()) << path;
    }
    Reply badChecksum = RunProducer(CorpusPath("pngsuite/png/xcsn0g01.png"), 0, false, "small");
    EXPECT_TRUE(badChecksum.returned);
    EXPECT_EQ(ProblemsOfThumbnailReply(badChecksum), "");
}

// The picture a JPEG's thumbnail is encoded from on the JPEG path: decoded
// as RGB, resized, put upright and turned; null when it does not decode.
std::optional<thumb::Raster> RgbThumbnailRaster(const std::string& path, int box, int rotate) {
    OpenedFile opened(path);
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    thumb::Result<thumb::InputFile> file = thumb::OpenInputFile(opened.DescriptorPath(), false, limits);
    if (!file.Ok()) {
        return std::nullopt;
    }
    auto decoded = thumb::DecodeJpegForBox(file.Value(), box, limits, thumb::Deadline::After(20), thumb::JpegPixels::Rgb);
    if (!decoded || !decoded->Ok()) {
        return std::nullopt;
    }
    const thumb::DecodedJpeg& jpeg = decoded->Value();
    auto [width, height] = thumb::FitInBox(jpeg.raster.width, jpeg.raster.height, box);
    return thumb::Orient(thumb::Resize(jpeg.raster, width, height), jpeg.orientation, rotate);
}

thumb::ImagePtr DecodeWebp(const std::string& bytes) {
    vips_operation_block_set("VipsForeignLoadWebpBuffer", FALSE);
    VipsImage* raw = nullptr;
    if (vips_webpload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    return thumb::ImagePtr(raw);
}

// How far a WebP lies from the picture it encodes: the mean difference per
// sample, 0 to 255 (255 when it does not decode or is of another size).
double WebpError(const std::string& webp, const thumb::Raster& picture) {
    thumb::ImagePtr decoded = DecodeWebp(webp);
    thumb::ImagePtr expected(vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), picture.width,
                                                        picture.height, picture.bands, VIPS_FORMAT_UCHAR));
    return decoded && expected ? MeanDifference(decoded.get(), expected.get()) : 255;
}

// Landscape_1 cut to an odd size, stored 4:2:0, progressive, sideways by
// its EXIF (orientation 5: a mirror and a quarter turn).
std::string OddProgressiveJpeg(const TempDir& folder) {
    vips_operation_block_set("VipsForeignLoadJpegFile", FALSE);
    thumb::ImagePtr image(vips_image_new_from_file(CorpusPath("exif-orientation/Landscape_1.jpg").c_str(), nullptr));
    EXPECT_TRUE(image);
    VipsImage* raw = nullptr;
    EXPECT_EQ(vips_crop(image.get(), &raw, 3, 5, 1199, 797, nullptr), 0);
    thumb::ImagePtr cut(raw);
    EXPECT_EQ(vips_copy(cut.get(), &raw, nullptr), 0);
    thumb::ImagePtr tagged(raw);
    vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, 5);
    std::string path = folder.Path() + "/odd-progressive.jpg";
    EXPECT_EQ(vips_jpegsave(tagged.get(), path.c_str(), "Q", 85, "interlace", TRUE, "subsample_mode",
                            VIPS_FOREIGN_SUBSAMPLE_ON, nullptr),
              0);
    return path;
}

// A JPEG's WebP is encoded from its YCbCr planes, never converted to RGB;
// it must be as true to the picture as the WebP of the JPEG path's RGB
// raster: chroma stored at half size (4:2:0) and whole (4:4:4), each DCT
// scale, odd sizes, EXIF orientations and requested turns, progressive and
// arithmetic coding, an sRGB profile; with the settings of a small source
// and of one large next to its thumbnail (Landscape_1 in 64 pixels).
TEST_F(ImageThumbnails, WebpFromAJpegsPlanesIsAsTrueAsFromItsColours) {
    struct Case {
        std::string path;
        int box;
        int rotate;
    } cases[] = {
        {CorpusPath("exif-orientation/Landscape_1.jpg"), 256, 0},
        {CorpusPath("exif-orientation/Landscape_1.jpg"), 64, 0},
        {CorpusPath("exif-orientation/Landscape_1.jpg"), 1024, 90},
        {CorpusPath("exif-orientation/Portrait_6.jpg"), 256, 0},
        {CorpusPath("exif-orientation/Landscape_5.jpg"), 512, 270},
        {CorpusPath("libjpeg-turbo/testorig.jpg"), 64, 0},
        {CorpusPath("libjpeg-turbo/testimgint.jpg"), 64, 180},
        {CorpusPath("libjpeg-turbo/testimgari.jpg"), 100, 0},
        {SrgbTaggedJpeg(m_files), 256, 0},
        {OddProgressiveJpeg(m_files), 256, 90},
        {OddProgressiveJpeg(m_files), 199, 0},
        {m_files.Write("444.jpg", TwoColourJpeg(401, 301, kRed, kBlue, 7)), 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + std::to_string(c.box) + " turned " + std::to_string(c.rotate));
        std::optional<thumb::Raster> picture = RgbThumbnailRaster(c.path, c.box, c.rotate);
        ASSERT_TRUE(picture);
        thumb::Result<std::string> planes = MakeWebp(c.path, c.box, c.rotate);
        ASSERT_TRUE(planes.Ok()) << planes.Error().detail;
        auto sourceBytes = static_cast<int64_t>(std::filesystem::file_size(c.path));
        thumb::Result<std::string> colours = thumb::EncodeWebp(
            *picture, thumb::WebpSettingsFor(sourceBytes, static_cast<int64_t>(picture->width) * picture->height));
        ASSERT_TRUE(colours.Ok());
        double fromPlanes = WebpError(planes.Value(), *picture);
        double fromColours = WebpError(colours.Value(), *picture);
        // Within a tenth, or a quarter of a level where both are all but exact.
        EXPECT_LT(fromPlanes, fromColours * 1.1 + 0.25) << "planes " << fromPlanes << ", colours " << fromColours;
    }
}

// The planes' decode meets damage and its deadline as the RGB decode does.
TEST_F(ImageThumbnails, WebpFromPlanesRefusesDamageAndStopsAtItsDeadline) {
    std::string whole = ReadFileBytes(CorpusPath("exif-orientation/Landscape_1.jpg"));
    for (const std::string& path : {m_files.Write("half.jpg", whole.substr(0, whole.size() / 2)),
                                    m_files.Write("header-only.jpg", whole.substr(0, 1200)),
                                    CorpusPath("libvips-testsuite/truncated.jpg")}) {
        thumb::Result<std::string> made = MakeWebp(path, 256, 0);
        ASSERT_FALSE(made.Ok()) << path;
        EXPECT_EQ(made.Error().refusal, thumb::Refusal::Undecodable) << path << ": " << made.Error().detail;
    }
    std::vector<std::string> slow = {
        m_files.Write("p.jpg", TwoColourJpeg(1200, 800, kRed, kBlue, 0, true)),
        m_files.Write("b.jpg", TwoColourJpeg(1200, 800, kRed, kBlue, 0, false)),
    };
    thumb::Deadline deadline = thumb::Deadline::After(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const std::string& path : slow) {
        thumb::Result<std::string> made = MakeWebp(path, 256, 0, deadline);
        ASSERT_FALSE(made.Ok()) << path;
        EXPECT_EQ(made.Error().refusal, thumb::Refusal::DeadlineExceeded) << path << ": " << made.Error().detail;
    }
}

// Every JPEG of the corpus (damaged, crafted, every orientation) is made
// into a WebP exactly when it is made into a JPEG, one that fits its box.
TEST_F(ImageThumbnails, EveryCorpusJpegIsAWebpWhenItIsAJpeg) {
    std::vector<std::string> paths;
    for (const char* folder : {"exif-orientation", "libjpeg-turbo", "libvips-testsuite", "libvips-testsuite/rotation"}) {
        for (const auto& entry : std::filesystem::directory_iterator(CorpusPath(folder))) {
            if (entry.path().extension() == ".jpg" || entry.path().extension() == ".jpeg") {
                paths.push_back(entry.path().string());
            }
        }
    }
    ASSERT_GE(paths.size(), 30u);
    for (const std::string& path : paths) {
        for (int box : {256, 1024}) {
            SCOPED_TRACE(path + " in " + std::to_string(box));
            thumb::Result<std::string> jpeg = Make(path, box);
            thumb::Result<std::string> webp = MakeWebp(path, box, 0);
            ASSERT_EQ(webp.Ok(), jpeg.Ok()) << (webp.Ok() ? jpeg : webp).Error().detail;
            if (!webp.Ok()) {
                EXPECT_EQ(webp.Error().refusal, jpeg.Error().refusal);
                continue;
            }
            thumb::ImagePtr image = DecodeWebp(webp.Value());
            ASSERT_TRUE(image);
            thumb::ImagePtr asJpeg = DecodeJpeg(jpeg.Value());
            ASSERT_TRUE(asJpeg);
            EXPECT_EQ(image->Xsize, asJpeg->Xsize);
            EXPECT_EQ(image->Ysize, asJpeg->Ysize);
        }
    }
}

}  // namespace
