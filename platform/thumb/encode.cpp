#include "encode.h"

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <jpeglib.h>
#include <webp/encode.h>

#include "vips_handles.h"

namespace thumb {
namespace {

Failure VipsFailure(Refusal refusal) {
    return Refuse(refusal, TakeVipsError());
}

struct CompressTrap {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer is ours
    std::jmp_buf jump;
};

[[noreturn]] void ExitCompress(j_common_ptr info) {
    std::longjmp(reinterpret_cast<CompressTrap*>(info->err)->jump, 1);
}

// Plain data only between setjmp and the longjmp of an error.
struct Compress {
    jpeg_compress_struct info;
    CompressTrap trap;
    unsigned char* output;  // malloc'd by libjpeg's memory destination
    unsigned long length;
};

bool RunCompress(Compress& compress, const Raster& raster) {
    jpeg_compress_struct& info = compress.info;
    if (setjmp(compress.trap.jump) != 0) {
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &compress.output, &compress.length);
    info.image_width = static_cast<JDIMENSION>(raster.width);
    info.image_height = static_cast<JDIMENSION>(raster.height);
    info.input_components = raster.bands;
    info.in_color_space = raster.bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kJpegQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(raster.Row(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

Result<std::string> RasterAsJpeg(const Raster& raster) {
    auto compress = std::make_unique<Compress>();
    compress->info.err = jpeg_std_error(&compress->trap.manager);
    compress->trap.manager.error_exit = ExitCompress;
    bool made = RunCompress(*compress, raster);
    jpeg_destroy_compress(&compress->info);
    std::unique_ptr<unsigned char, decltype(&std::free)> output(compress->output, &std::free);
    if (!made || output == nullptr) {
        return Refuse(Refusal::Internal, "JPEG encoding failed");
    }
    return std::string(reinterpret_cast<const char*>(output.get()), compress->length);
}

struct WebpPicture {
    WebPPicture picture;
    WebPMemoryWriter writer;
    WebpPicture() {
        WebPPictureInit(&picture);
        WebPMemoryWriterInit(&writer);
    }
    ~WebpPicture() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    WebpPicture(const WebpPicture&) = delete;
    WebpPicture& operator=(const WebpPicture&) = delete;
};

Result<std::string> EncodePicture(WebpPicture& webp, const WebpSettings& settings) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        return Refuse(Refusal::Internal, "libwebp version mismatch");
    }
    config.quality = static_cast<float>(settings.quality);
    config.method = settings.method;
    config.sns_strength = settings.snsStrength;
    config.filter_strength = settings.filterStrength;
    config.autofilter = settings.autofilter ? 1 : 0;
    config.segments = settings.segments;
    config.pass = settings.passes;
    config.filter_sharpness = settings.filterSharpness;
    config.preprocessing = settings.preprocessing;
    config.thread_level = settings.threads;
    config.partition_limit = settings.partitionLimit;
    webp.picture.writer = WebPMemoryWrite;
    webp.picture.custom_ptr = &webp.writer;
    if (!WebPEncode(&config, &webp.picture)) {
        return Refuse(Refusal::Internal, "WebP encoding failed");
    }
    return std::string(reinterpret_cast<const char*>(webp.writer.mem), webp.writer.size);
}

// JFIF's YCbCr spans 0 to 255; VP8's has the same matrix in BT.601's video
// range (luma 16 to 235, chroma 16 to 240), so each plane maps on its own.
struct VideoRange {
    uint8_t luma[256];
    uint8_t chroma[256];
    VideoRange() {
        for (int i = 0; i < 256; ++i) {
            luma[i] = static_cast<uint8_t>(std::lround(16 + i * 219.0 / 255.0));
            chroma[i] = static_cast<uint8_t>(std::lround(128 + (i - 128) * 224.0 / 255.0));
        }
    }
};

void CopyPlane(const Raster& plane, const uint8_t (&range)[256], uint8_t* target, int stride) {
    for (int y = 0; y < plane.height; ++y) {
        const uint8_t* row = plane.Row(y);
        uint8_t* out = target + static_cast<size_t>(y) * stride;
        for (int x = 0; x < plane.width; ++x) {
            out[x] = range[row[x]];
        }
    }
}

}  // namespace

Result<std::string> EncodeWebp(const Raster& raster, const WebpSettings& settings) {
    WebpPicture webp;
    webp.picture.width = raster.width;
    webp.picture.height = raster.height;
    int imported = 0;
    if (raster.bands == 3) {
        imported = WebPPictureImportRGB(&webp.picture, raster.pixels.data(), raster.width * 3);
    } else {
        std::vector<uint8_t> rgb(raster.pixels.size() * 3);
        for (size_t i = 0; i < raster.pixels.size(); ++i) {
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = raster.pixels[i];
        }
        imported = WebPPictureImportRGB(&webp.picture, rgb.data(), raster.width * 3);
    }
    if (!imported) {
        return Refuse(Refusal::Internal, "WebP encoding failed");
    }
    return EncodePicture(webp, settings);
}

Result<std::string> EncodeWebp(const YcbcrPlanes& planes, const WebpSettings& settings) {
    const Raster& luma = planes.luma;
    int chromaWidth = (luma.width + 1) / 2;
    int chromaHeight = (luma.height + 1) / 2;
    for (const Raster* chroma : {&planes.blue, &planes.red}) {
        if (chroma->width != chromaWidth || chroma->height != chromaHeight || chroma->bands != 1) {
            return Refuse(Refusal::Internal, "chroma planes not sized for 4:2:0");
        }
    }
    WebpPicture webp;
    webp.picture.use_argb = 0;
    webp.picture.colorspace = WEBP_YUV420;
    webp.picture.width = luma.width;
    webp.picture.height = luma.height;
    if (luma.bands != 1 || !WebPPictureAlloc(&webp.picture)) {
        return Refuse(Refusal::Internal, "WebP encoding failed");
    }
    static const VideoRange kRange;
    CopyPlane(luma, kRange.luma, webp.picture.y, webp.picture.y_stride);
    CopyPlane(planes.blue, kRange.chroma, webp.picture.u, webp.picture.uv_stride);
    CopyPlane(planes.red, kRange.chroma, webp.picture.v, webp.picture.uv_stride);
    return EncodePicture(webp, settings);
}

namespace {

// The thumbnail's pixels, made in memory: at most a box of them.
Result<Raster> RasterOf(VipsImage* image, const Deadline& deadline) {
    deadline.Watch(image);
    size_t length = 0;
    std::unique_ptr<void, GFree> memory(vips_image_write_to_memory(image, &length));
    if (!memory) {
        if (deadline.Passed()) {
            vips_error_clear();
            return Refuse(Refusal::DeadlineExceeded);
        }
        return VipsFailure(Refusal::Undecodable);
    }
    Raster raster{vips_image_get_width(image), vips_image_get_height(image), vips_image_get_bands(image), {}};
    if (raster.bands != 1 && raster.bands != 3) {
        return Refuse(Refusal::Internal, std::to_string(raster.bands) + " bands after the conversion to sRGB");
    }
    const auto* bytes = static_cast<const uint8_t*>(memory.get());
    raster.pixels.assign(bytes, bytes + length);
    return raster;
}

}  // namespace

const WebpSettings& WebpSettingsFor(int64_t sourceBytes, int64_t thumbnailPixels) {
    return sourceBytes >= kThoroughWebpBytesPerPixel * thumbnailPixels ? kWebp : kQuickWebp;
}

Result<std::string> EncodeRaster(const Raster& raster, OutputFormat format, int64_t sourceBytes) {
    if (format != OutputFormat::WebP) {
        return RasterAsJpeg(raster);
    }
    return EncodeWebp(raster, WebpSettingsFor(sourceBytes, static_cast<int64_t>(raster.width) * raster.height));
}

Result<std::string> EncodeThumbnail(VipsImage* image, int rotation, const Deadline& deadline, OutputFormat format,
                                    int64_t sourceBytes) {
    ImagePtr current(image);
    g_object_ref(image);
    VipsImage* next = nullptr;
    auto step = [&current, &next](int status) {
        if (status != 0) {
            return false;
        }
        current.reset(std::exchange(next, nullptr));
        return true;
    };
    if (vips_image_get_interpretation(current.get()) != VIPS_INTERPRETATION_sRGB &&
        !step(vips_colourspace(current.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr))) {
        return VipsFailure(Refusal::Undecodable);
    }
    if (vips_image_hasalpha(current.get())) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        int status = vips_flatten(current.get(), &next, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (!step(status)) {
            return VipsFailure(Refusal::Undecodable);
        }
    }
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR &&
        !step(vips_cast_uchar(current.get(), &next, nullptr))) {
        return VipsFailure(Refusal::Undecodable);
    }
    // The thumbnail is at most a box of pixels: it is turned in memory, where
    // reading out of order costs nothing.
    Result<Raster> raster = RasterOf(current.get(), deadline);
    if (!raster.Ok()) {
        return raster.Error();
    }
    return EncodeRaster(Orient(raster.Value(), 1, rotation), format, sourceBytes);
}

}  // namespace thumb
