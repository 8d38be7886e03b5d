// thumb-bench MODE REPS FILE...
//   producer  the producer's thumbnail (box 256) in this process; WebP
//             with THUMB_BENCH_WEBP set
//   floor     libjpeg-turbo alone (JPEG only): the decode at the DCT scale
//             the producer picks, the cheapest resize (an area average)
//             and the encoding at quality 80, all in memory
//   encodings for each JPEG or PNG: its thumbnail's raster encoded as JPEG
//             and as WebP as the producer does (a JPEG's WebP from its
//             YCbCr planes, resized apart), and as AVIF by libvips,
//             each timed (median ms); JPEG and WebP are written with the
//             raster itself as PNG into the folder $THUMB_BENCH_OUT for
//             run.sh's SSIM; prints name, JPEG ms, WebP ms, JPEG bytes,
//             WebP bytes, AVIF ms, AVIF bytes; also writes NAME.qQ.webp for
//             Q 30 to 100, the producer's WebP settings at each quality, for
//             run.sh's size at equal SSIM
//   Env THUMB_BENCH_WEBP_SETTINGS (encodings only): the producer's WebP
//             settings with some replaced, e.g. "m=3,sns=80,f=40,af=0,seg=4,
//             pass=1,q=70,plimit=0", to compare candidates in one run
//   peak      peak resident memory of a child process that makes one
//             thumbnail, as a request process would (REPS ignored)
//   paired    the producer's whole JPEG and WebP thumbnails in turns;
//             prints name, JPEG ms, WebP ms and the median of the pairs'
//             WebP/JPEG ratios
//   child     the producer's thumbnail in a child forked for each run from
//             this process, which initialised the libraries and ran
//             nothing, as the server's request children are
//   hit       a whole ThumbManager reply served from a warm cache (in a
//             scratch data directory), written to /dev/null
// Prints one line per file: the name, then the median wall time in ms (or
// the peak in kB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "host/thumb_manager.h"
#include "platform/config/config.h"
#include "platform/thumb/encode.h"
#include "platform/thumb/image_thumbnail.h"
#include "platform/thumb/jpeg_decoder.h"
#include "platform/thumb/png_decoder.h"
#include "platform/thumb/sizes.h"
#include "platform/thumb/vips_handles.h"
#include "platform/thumb/libraries.h"
#include "platform/thumb/video_thumbnail.h"
#include "platform/webfm/descriptor_path.h"

namespace {

constexpr int kBox = 256;

std::string BaseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

bool MakeThumbnail(const std::string& path, thumb::OutputFormat format) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const media::FormatInfo* info = media::FindFormat(path);
    bool isVideo = info != nullptr && info->kind == media::Kind::Video;
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    thumb::Result<thumb::InputFile> file = thumb::OpenInputFile(wfm::DescriptorPath(fd), isVideo, limits);
    bool made = false;
    if (file.Ok()) {
        thumb::Deadline deadline = thumb::Deadline::After(limits.decodeTimeoutSeconds);
        made = (isVideo ? thumb::MakeVideoThumbnail(file.Value(), kBox, 0, limits, deadline, format)
                        : thumb::MakeImageThumbnail(file.Value(), kBox, 0, limits, deadline, format))
                   .Ok();
    }
    close(fd);
    return made;
}

bool ProducerOnce(const std::string& path) {
    return MakeThumbnail(path, std::getenv("THUMB_BENCH_WEBP") != nullptr ? thumb::OutputFormat::WebP
                                                                          : thumb::OutputFormat::Jpeg);
}

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The area average of the decoded rows down to width x height.
std::vector<unsigned char> AreaAverage(const std::vector<unsigned char>& in, int inWidth, int inHeight, int bands,
                                       int width, int height) {
    std::vector<unsigned char> out(static_cast<size_t>(width) * height * bands);
    for (int y = 0; y < height; ++y) {
        int y0 = y * inHeight / height, y1 = std::max(y0 + 1, (y + 1) * inHeight / height);
        for (int x = 0; x < width; ++x) {
            int x0 = x * inWidth / width, x1 = std::max(x0 + 1, (x + 1) * inWidth / width);
            for (int b = 0; b < bands; ++b) {
                unsigned sum = 0;
                for (int sy = y0; sy < y1; ++sy) {
                    for (int sx = x0; sx < x1; ++sx) {
                        sum += in[(static_cast<size_t>(sy) * inWidth + sx) * bands + b];
                    }
                }
                out[(static_cast<size_t>(y) * width + x) * bands + b] =
                    static_cast<unsigned char>(sum / static_cast<unsigned>((y1 - y0) * (x1 - x0)));
            }
        }
    }
    return out;
}

bool FloorOnce(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    std::vector<unsigned char> data(static_cast<size_t>(size));
    bool read = pread(fd, data.data(), data.size(), 0) == size;
    close(fd);
    if (!read) {
        return false;
    }
    std::vector<unsigned char> pixels;
    std::vector<unsigned char> small;
    unsigned char* encoded = nullptr;
    unsigned long encodedLength = 0;
    jpeg_decompress_struct info{};
    jpeg_compress_struct out{};
    JpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    out.err = &failure.manager;
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
    };
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_decompress(&info);
        jpeg_destroy_compress(&out);
        free(encoded);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    info.scale_num = static_cast<unsigned>(
        thumb::JpegScaleEighthsFor(static_cast<int>(std::max(info.image_width, info.image_height)), kBox));
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    int width = static_cast<int>(info.output_width), height = static_cast<int>(info.output_height);
    int bands = info.output_components;
    size_t stride = static_cast<size_t>(width) * bands;
    pixels.resize(stride * height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {pixels.data() + stride * info.output_scanline};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    auto [outWidth, outHeight] = thumb::FitInBox(width, height, kBox);
    small = AreaAverage(pixels, width, height, bands, outWidth, outHeight);
    jpeg_create_compress(&out);
    jpeg_mem_dest(&out, &encoded, &encodedLength);
    out.image_width = static_cast<JDIMENSION>(outWidth);
    out.image_height = static_cast<JDIMENSION>(outHeight);
    out.input_components = bands;
    out.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, 80, TRUE);
    jpeg_start_compress(&out, TRUE);
    while (out.next_scanline < out.image_height) {
        JSAMPROW rows[1] = {small.data() + static_cast<size_t>(out.next_scanline) * outWidth * bands};
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    free(encoded);
    return encodedLength > 0;
}

double MedianMs(bool (*once)(const std::string&), const std::string& path, int reps) {
    if (!once(path)) {
        return -1;
    }
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        auto start = std::chrono::steady_clock::now();
        once(path);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MsOfThumbnail(const std::string& path, thumb::OutputFormat format) {
    auto start = std::chrono::steady_clock::now();
    MakeThumbnail(path, format);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole JPEG and WebP thumbnails of path in turns, rep after rep, the
// first of each pair alternating: a change in the machine's load falls on
// both. Prints the median ms of each and the median of the pairs' ratios.
void PairedThumbnails(const std::string& path, int reps) {
    using thumb::OutputFormat;
    if (!MakeThumbnail(path, OutputFormat::Jpeg) || !MakeThumbnail(path, OutputFormat::WebP)) {
        std::printf("%s\t-1\t-1\t-1\n", BaseName(path).c_str());
        return;
    }
    std::vector<double> jpeg, webp, ratios;
    for (int i = 0; i < reps; ++i) {
        bool webpFirst = i % 2 == 1;
        double first = MsOfThumbnail(path, webpFirst ? OutputFormat::WebP : OutputFormat::Jpeg);
        double second = MsOfThumbnail(path, webpFirst ? OutputFormat::Jpeg : OutputFormat::WebP);
        jpeg.push_back(webpFirst ? second : first);
        webp.push_back(webpFirst ? first : second);
        ratios.push_back(webp.back() / jpeg.back());
    }
    std::printf("%s\t%.2f\t%.2f\t%.3f\n", BaseName(path).c_str(), Median(jpeg), Median(webp), Median(ratios));
}

bool HitOnce(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const media::FormatInfo* info = media::FindFormat(path);
    ThumbManager producer(wfm::DescriptorPath(fd), "bench", 0, info != nullptr && info->kind == media::Kind::Video);
    bool made = producer.outputThumbnail("small");
    close(fd);
    return made;
}

bool ChildOnce(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        _exit(ProducerOnce(path) ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long PeakKilobytes(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        _exit(ProducerOnce(path) ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

// The raster a thumbnail is encoded from, as the producer makes it.
std::optional<thumb::Raster> ThumbnailRaster(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    thumb::Result<thumb::InputFile> file = thumb::OpenInputFile(wfm::DescriptorPath(fd), false, limits);
    std::optional<thumb::Raster> raster;
    thumb::Deadline deadline = thumb::Deadline::After(limits.decodeTimeoutSeconds);
    if (file.Ok() && file.Value().format == media::Format::Jpeg) {
        auto decoded = thumb::DecodeJpegForBox(file.Value(), kBox, limits, deadline, thumb::JpegPixels::Rgb);
        if (decoded && decoded->Ok()) {
            raster = std::move(decoded->Value().raster);
        }
    } else if (file.Ok() && file.Value().format == media::Format::Png) {
        int orientation = 1;
        auto decoded = thumb::DecodePngForBox(file.Value(), kBox, limits, deadline, orientation);
        if (decoded && decoded->Ok()) {
            raster = std::move(decoded->Value());
        }
    }
    close(fd);
    if (raster) {
        auto [width, height] = thumb::FitInBox(raster->width, raster->height, kBox);
        raster = thumb::Resize(*raster, width, height);
    }
    return raster;
}

// The planes a JPEG's WebP thumbnail is encoded from, as the producer makes
// them; nullopt for a file the producer encodes from its raster.
std::optional<thumb::YcbcrPlanes> ThumbnailPlanes(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    thumb::Result<thumb::InputFile> file = thumb::OpenInputFile(wfm::DescriptorPath(fd), false, limits);
    std::optional<thumb::YcbcrPlanes> planes;
    if (file.Ok() && file.Value().format == media::Format::Jpeg) {
        thumb::Deadline deadline = thumb::Deadline::After(limits.decodeTimeoutSeconds);
        auto decoded = thumb::DecodeJpegForBox(file.Value(), kBox, limits, deadline, thumb::JpegPixels::Ycbcr);
        if (decoded && decoded->Ok() && decoded->Value().planes) {
            const thumb::YcbcrPlanes& stored = *decoded->Value().planes;
            auto [width, height] = thumb::FitInBox(stored.luma.width, stored.luma.height, kBox);
            planes = thumb::ResizeTo420(stored, width, height);
        }
    }
    close(fd);
    return planes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    if (FILE* out = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
}

// The raster as AVIF through libvips and libheif's AV1 encoder at its
// defaults (quality 50, effort 4), for the question whether AVIF is fast
// enough to serve; empty when the encoder is missing.
std::string RasterAsAvif(const thumb::Raster& raster) {
    thumb::ImagePtr image(vips_image_new_from_memory(raster.pixels.data(), raster.pixels.size(), raster.width,
                                                     raster.height, raster.bands, VIPS_FORMAT_UCHAR));
    void* buffer = nullptr;
    size_t length = 0;
    if (!image || vips_heifsave_buffer(image.get(), &buffer, &length, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                       "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        return {};
    }
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// The producer's settings for the file's thumbnail with the replacements of
// THUMB_BENCH_WEBP_SETTINGS.
thumb::WebpSettings BenchWebpSettings(const std::string& path, const thumb::Raster& thumbnail) {
    struct stat file {};
    thumb::WebpSettings settings = thumb::WebpSettingsFor(
        stat(path.c_str(), &file) == 0 ? file.st_size : 0, static_cast<int64_t>(thumbnail.width) * thumbnail.height);
    const char* text = std::getenv("THUMB_BENCH_WEBP_SETTINGS");
    std::string rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        std::string item = rest.substr(0, rest.find(','));
        rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : "";
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = item.substr(0, equals);
        int value = std::atoi(item.c_str() + equals + 1);
        if (key == "q") settings.quality = value;
        else if (key == "m") settings.method = value;
        else if (key == "sns") settings.snsStrength = value;
        else if (key == "f") settings.filterStrength = value;
        else if (key == "af") settings.autofilter = value != 0;
        else if (key == "seg") settings.segments = value;
        else if (key == "pass") settings.passes = value;
        else if (key == "sharpness") settings.filterSharpness = value;
        else if (key == "pre") settings.preprocessing = value;
        else if (key == "threads") settings.threads = value;
        else if (key == "plimit") settings.partitionLimit = value;
        else std::fprintf(stderr, "thumb-bench: unknown WebP setting %s\n", key.c_str());
    }
    return settings;
}

void Encodings(const std::string& path, int reps, const char* folder) {
    std::optional<thumb::Raster> raster = ThumbnailRaster(path);
    std::optional<thumb::YcbcrPlanes> planes = ThumbnailPlanes(path);
    auto asWebp = [&](const thumb::WebpSettings& settings) {
        return (planes ? thumb::EncodeWebp(*planes, settings) : thumb::EncodeWebp(*raster, settings)).Value();
    };
    if (!raster) {
        std::printf("%s\t-1\t-1\t-1\t-1\t-1\t-1\n", BaseName(path).c_str());
        return;
    }
    const thumb::WebpSettings webp = BenchWebpSettings(path, *raster);
    constexpr int kKinds = 3;  // JPEG, WebP, AVIF
    double ms[kKinds];
    std::string bytes[kKinds];
    for (int kind = 0; kind < kKinds; ++kind) {
        std::vector<double> times;
        for (int i = 0; i < reps; ++i) {
            auto start = std::chrono::steady_clock::now();
            bytes[kind] = kind == 2   ? RasterAsAvif(*raster)
                          : kind == 1 ? asWebp(webp)
                                      : thumb::EncodeRaster(*raster, thumb::OutputFormat::Jpeg, 0).Value();
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        ms[kind] = bytes[kind].empty() ? -1 : times[times.size() / 2];
    }
    if (folder != nullptr) {
        std::string stem = std::string(folder) + "/" + BaseName(path);
        WriteBytes(stem + ".jpg", bytes[0]);
        WriteBytes(stem + ".webp", bytes[1]);
        for (int quality = 30; quality <= 100; ++quality) {
            thumb::WebpSettings atQuality = webp;
            atQuality.quality = quality;
            WriteBytes(stem + ".q" + std::to_string(quality) + ".webp", asWebp(atQuality));
        }
        thumb::ImagePtr image(vips_image_new_from_memory(raster->pixels.data(), raster->pixels.size(), raster->width,
                                                         raster->height, raster->bands, VIPS_FORMAT_UCHAR));
        void* png = nullptr;
        size_t length = 0;
        if (image && vips_pngsave_buffer(image.get(), &png, &length, "compression", 1, nullptr) == 0) {
            WriteBytes(stem + ".png", std::string(static_cast<const char*>(png), length));
            g_free(png);
        }
    }
    std::printf("%s\t%.3f\t%.3f\t%zu\t%zu\t%.3f\t%zu\n", BaseName(path).c_str(), ms[0], ms[1], bytes[0].size(),
                bytes[1].size(), ms[2], bytes[2].size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: thumb-bench producer|paired|child|floor|encodings|peak|hit REPS FILE...\n");
        return 2;
    }
    std::string mode = argv[1];
    int reps = std::max(1, std::atoi(argv[2]));
    // As the server's parent does: initialise, run nothing, fork later.
    thumb::EnsureLibrariesInitialised();
    if (mode == "hit") {
        char scratch[] = "/tmp/thumb-bench-XXXXXX";
        if (mkdtemp(scratch) == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
            return 1;
        }
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = scratch;
        cfg::InstallConfig(config);
        for (int i = 3; i < argc; ++i) {
            std::fprintf(stderr, "%s\t%.3f\n", BaseName(argv[i]).c_str(), MedianMs(HitOnce, argv[i], reps));
        }
        std::string clean = std::string("rm -rf ") + scratch;
        return std::system(clean.c_str()) == 0 ? 0 : 1;
    }
    for (int i = 3; i < argc; ++i) {
        std::string path = argv[i];
        if (mode == "producer") {
            std::printf("%s\t%.2f\n", BaseName(path).c_str(), MedianMs(ProducerOnce, path, reps));
        } else if (mode == "paired") {
            PairedThumbnails(path, reps);
        } else if (mode == "child") {
            std::printf("%s\t%.2f\n", BaseName(path).c_str(), MedianMs(ChildOnce, path, reps));
        } else if (mode == "floor") {
            std::printf("%s\t%.2f\n", BaseName(path).c_str(), MedianMs(FloorOnce, path, reps));
        } else if (mode == "encodings") {
            Encodings(path, reps, std::getenv("THUMB_BENCH_OUT"));
        } else if (mode == "peak") {
            std::printf("%s\t%ld\n", BaseName(path).c_str(), PeakKilobytes(path));
        } else {
            std::fprintf(stderr, "thumb-bench: unknown mode %s\n", mode.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
