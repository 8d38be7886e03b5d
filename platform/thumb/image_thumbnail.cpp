#include "image_thumbnail.h"

#include <algorithm>
#include <cstring>

#include "colour_profile.h"
#include "descriptor_source.h"
#include "jpeg_decoder.h"
#include "encode.h"
#include "libraries.h"
#include "magic.h"
#include "png_decoder.h"
#include "sizes.h"
#include "vips_handles.h"

namespace thumb {
namespace {

// The header only: libvips loaders are lazy, so no pixel is decoded here.
int LoadHeader(media::Format format, VipsSource* source, VipsImage** out) {
    switch (format) {
        case media::Format::Jpeg:
            return vips_jpegload_source(source, out, "fail_on", kFailOn, nullptr);
        case media::Format::Png:
            return vips_pngload_source(source, out, "fail_on", kFailOn, nullptr);
        case media::Format::WebP:
            return vips_webpload_source(source, out, "fail_on", kFailOn, nullptr);
        case media::Format::Heif:
        case media::Format::Avif:
            return vips_heifload_source(source, out, "fail_on", kFailOn, nullptr);
        case media::Format::Gif:
            return vips_gifload_source(source, out, "fail_on", kFailOn, nullptr);
        case media::Format::Tiff:
            return vips_tiffload_source(source, out, "fail_on", kFailOn, nullptr);
        default:
            break;
    }
    vips_error("thumbnail", "not an image format");
    return -1;
}

// Interlaced PNG and progressive JPEG cannot be shrunk while they load: the
// whole image is decoded, so they get a lower bound.
bool DecodedWhole(VipsImage* header) {
    int interlaced = 0;
    return vips_image_get_typeof(header, "interlaced") != 0 &&
           vips_image_get_int(header, "interlaced", &interlaced) == 0 && interlaced != 0;
}

std::optional<Failure> CheckHeader(VipsImage* header, const cfg::DecoderLimits& limits) {
    int64_t width = vips_image_get_width(header);
    int64_t height = vips_image_get_height(header);
    int64_t pixels = width * height;
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
        return Refuse(Refusal::TooManyPixels, size);
    }
    if (limits.maxInterlacedPixels > 0 && pixels > limits.maxInterlacedPixels && DecodedWhole(header)) {
        return Refuse(Refusal::TooManyPixels, size + " interlaced");
    }
    return std::nullopt;
}

// libvips's JPEG reader from a source meets the end of a truncated file with
// only a message from libjpeg ("Premature end of JPEG file"), left in the
// error buffer of an operation that succeeds, and does not count it against
// fail_on; that message refuses the file here, as truncation does for the
// other formats.
bool JpegDataEndedEarly() {
    return std::strstr(vips_error_buffer(), "Premature end of JPEG file") != nullptr;
}

// CMYK JPEG goes through libvips, which applies the Adobe conventions; it
// decodes at 1/2, 1/4 or 1/8 scale, the deepest whose image still covers
// the thumbnail.
int JpegShrinkFor(int longerSide, int box) {
    int shrink = 8;
    while (shrink > 1 && longerSide / shrink < box) {
        shrink /= 2;
    }
    return shrink;
}

int LoadShrunkJpeg(VipsSource* source, int shrink, ImagePtr& out) {
    VipsImage* raw = nullptr;
    int status = vips_jpegload_source(source, &raw, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                      kFailOn, nullptr);
    out.reset(raw);
    return status;
}

// A JPEG with a colour profile other than sRGB has its colours converted by
// libvips.
Result<std::string> ProfiledJpegThumbnail(const DecodedJpeg& decoded, int box, int rotation, const Deadline& deadline,
                                          OutputFormat format, int64_t sourceBytes) {
    const Raster& raster = decoded.raster;
    ImagePtr image(vips_image_new_from_memory(raster.pixels.data(), raster.pixels.size(), raster.width,
                                              raster.height, raster.bands, VIPS_FORMAT_UCHAR));
    if (!image) {
        return Refuse(Refusal::Internal, TakeVipsError());
    }
    image->Type = raster.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    vips_image_set_int(image.get(), VIPS_META_ORIENTATION, decoded.orientation);
    vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, decoded.iccProfile.data(), decoded.iccProfile.size());
    VipsImage* raw = nullptr;
    if (vips_thumbnail_image(image.get(), &raw, box, "height", box, "size", VIPS_SIZE_DOWN, "export_profile", "srgb",
                             nullptr) != 0) {
        return Refuse(Refusal::Undecodable, TakeVipsError());
    }
    ImagePtr thumbnail(raw);
    return EncodeThumbnail(thumbnail.get(), rotation, deadline, format, sourceBytes);
}

Result<std::string> RasterThumbnail(const Raster& decoded, int box, int orientation, int rotation,
                                    OutputFormat format, int64_t sourceBytes) {
    auto [width, height] = FitInBox(decoded.width, decoded.height, box);
    return EncodeRaster(Orient(Resize(decoded, width, height), orientation, rotation), format, sourceBytes);
}

Result<std::string> PlanesThumbnail(const YcbcrPlanes& decoded, int box, int orientation, int rotation,
                                    int64_t sourceBytes) {
    auto [width, height] = FitInBox(decoded.luma.width, decoded.luma.height, box);
    const WebpSettings& settings = WebpSettingsFor(sourceBytes, static_cast<int64_t>(width) * height);
    return EncodeWebp(Orient(ResizeTo420(decoded, width, height), orientation, rotation), settings);
}

Result<std::string> JpegThumbnail(const DecodedJpeg& decoded, int box, int rotation, const Deadline& deadline,
                                  OutputFormat format, int64_t sourceBytes) {
    if (decoded.planes) {
        return PlanesThumbnail(*decoded.planes, box, decoded.orientation, rotation, sourceBytes);
    }
    if (!decoded.iccProfile.empty() && !IsSrgbProfile(decoded.iccProfile)) {
        return ProfiledJpegThumbnail(decoded, box, rotation, deadline, format, sourceBytes);
    }
    return RasterThumbnail(decoded.raster, box, decoded.orientation, rotation, format, sourceBytes);
}

}  // namespace

Result<std::string> MakeImageThumbnail(const InputFile& file, int box, int rotation, const cfg::DecoderLimits& limits,
                                       const Deadline& deadline, OutputFormat format) {
    if (!ContentMatchesFormat(file.format, ReadHead(file, kMagicBytes))) {
        return Refuse(Refusal::ContentMismatch, file.name);
    }
    EnsureLibrariesInitialised();
    if (!AllowOnlyLoaderOf(file.format)) {
        return Refuse(Refusal::WrongKind, file.name);
    }
    vips_error_clear();
    if (file.format == media::Format::Jpeg) {
        // WebP takes YCbCr planes, as JPEG stores them.
        JpegPixels pixels = format == OutputFormat::WebP ? JpegPixels::Ycbcr : JpegPixels::Rgb;
        if (std::optional<Result<DecodedJpeg>> decoded = DecodeJpegForBox(file, box, limits, deadline, pixels)) {
            if (!decoded->Ok()) {
                return decoded->Error();
            }
            return JpegThumbnail(decoded->Value(), box, rotation, deadline, format, file.identity.size);
        }
    }
    if (file.format == media::Format::Png) {
        int orientation = 1;
        if (std::optional<Result<Raster>> decoded = DecodePngForBox(file, box, limits, deadline, orientation)) {
            if (!decoded->Ok()) {
                return decoded->Error();
            }
            return RasterThumbnail(decoded->Value(), box, orientation, rotation, format, file.identity.size);
        }
    }
    DescriptorSource source(file);
    bool hasProfile = false;
    int longerSide = 0;
    {
        VipsImage* raw = nullptr;
        if (LoadHeader(file.format, source.Get(), &raw) != 0) {
            return Refuse(Refusal::Undecodable, TakeVipsError());
        }
        ImagePtr header(raw);
        if (std::optional<Failure> refused = CheckHeader(header.get(), limits)) {
            return *refused;
        }
        hasProfile = vips_image_get_typeof(header.get(), VIPS_META_ICC_NAME) != 0;
        longerSide = std::max(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
    }
    if (!source.Rewind()) {
        return Refuse(Refusal::Internal, TakeVipsError());
    }
    // The box is square, so the request's quarter turns after the thumbnail
    // change nothing about the fit. An embedded profile (Adobe RGB, CMYK) is
    // converted to sRGB before it is stripped; asking for that conversion
    // without one would shift the colours of images that are sRGB already.
    // Without a profile the option's name is null, which ends the list there.
    const char* exportProfile = hasProfile ? "export_profile" : nullptr;
    VipsImage* raw = nullptr;
    int status = 0;
    if (file.format == media::Format::Jpeg) {
        ImagePtr loaded;
        status = LoadShrunkJpeg(source.Get(), JpegShrinkFor(longerSide, box), loaded);
        if (status == 0) {
            status = vips_thumbnail_image(loaded.get(), &raw, box, "height", box, "size", VIPS_SIZE_DOWN, "fail_on",
                                          kFailOn, exportProfile, "srgb", nullptr);
        }
    } else {
        status = vips_thumbnail_source(source.Get(), &raw, box, "height", box, "size", VIPS_SIZE_DOWN, "fail_on",
                                       kFailOn, exportProfile, "srgb", nullptr);
    }
    if (status != 0) {
        return Refuse(Refusal::Undecodable, TakeVipsError());
    }
    ImagePtr thumbnail(raw);
    Result<std::string> encoded = EncodeThumbnail(thumbnail.get(), rotation, deadline, format, file.identity.size);
    if (encoded.Ok() && JpegDataEndedEarly()) {
        vips_error_clear();
        return Refuse(Refusal::Undecodable, "truncated JPEG data");
    }
    return encoded;
}

}  // namespace thumb
