/*
 * Makes the pictures, files and configuration that the thumbnail tests use, runs the producer and
 * takes its reply apart. The producer answers on standard output, so a run points descriptor 1 at
 * a file in memory, lets the producer write, and then restores the descriptor before splitting the
 * captured bytes into headers and body. Standard output and the installed configuration belong to
 * the whole process, so runs must not overlap, and the configuration has to be installed before a
 * run. Encoders hand back their bytes as strings and free the library's buffer here. Checks on
 * decoded pictures use means and tolerances, because JPEG does not keep exact values.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "host/thumb_manager.h"
#include "platform/thumb/libraries.h"
#include "platform/webfm/descriptor_path.h"

namespace thumbtest {
namespace {

// Copies the samples out and releases the buffer, which libvips allocates for the caller. The
// bytes are taken as 8-bit samples, so the image must have that format.
std::vector<unsigned char> Pixels(VipsImage* image) {
    size_t size = 0;
    void* memory = vips_image_write_to_memory(image, &size);
    std::vector<unsigned char> pixels(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
    g_free(memory);
    return pixels;
}

// The halves meet at width / 2, rounded down: at a width of 5, columns 0 and 1 are left and 2 to 4
// are right.
thumb::ImagePtr TwoColourImage(int width, int height, std::array<int, 3> left, std::array<int, 3> right) {
    thumb::EnsureLibrariesInitialised();
    auto* pixels = static_cast<unsigned char*>(g_malloc(static_cast<size_t>(width) * height * 3));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::array<int, 3>& colour = x < width / 2 ? left : right;
            for (int band = 0; band < 3; ++band) {
                pixels[(static_cast<size_t>(y) * width + x) * 3 + band] = static_cast<unsigned char>(colour[band]);
            }
        }
    }
    VipsImage* image = vips_image_new_from_memory(pixels, static_cast<size_t>(width) * height * 3, width, height, 3,
                                                  VIPS_FORMAT_UCHAR);
    // libvips uses the memory in place, so it may be freed only when the image closes, and not at
    // the end of this function.
    g_signal_connect(image, "postclose", G_CALLBACK(+[](VipsImage*, void* data) { g_free(data); }), pixels);
    // Raw memory says nothing about colour, so the three bands are marked as sRGB here.
    image->Type = VIPS_INTERPRETATION_sRGB;
    return thumb::ImagePtr(image);
}

// Takes over the buffer of a vips save call and frees it after copying. A failed save throws with
// libvips's own message, so a test stops there instead of going on with an empty picture.
std::string SavedBuffer(int status, void* buffer, size_t length) {
    if (status != 0) {
        throw std::runtime_error(vips_error_buffer());
    }
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

}  // namespace

std::string CorpusPath(const std::string& relative) {
    return std::string(THUMB_CORPUS) + "/" + relative;
}

// A file that cannot be opened gives an empty string and no error.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Starts from the defaults on each call, so changes do not add up. The change runs last and can
// override the data directory too.
void InstallTestConfig(const std::string& dataDir, const std::function<void(cfg::Config&)>& change) {
    cfg::Config config = cfg::DefaultConfig();
    config.dataDir = dataDir;
    if (change) {
        change(config);
    }
    cfg::InstallConfig(config);
}

// A failed open throws from the constructor, so the destructor never runs with a negative
// descriptor.
OpenedFile::OpenedFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (m_fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
}

OpenedFile::~OpenedFile() {
    ::close(m_fd);
}

// The path holds good only while this object lives. After that the number may be closed or belong
// to another file.
std::string OpenedFile::DescriptorPath() const {
    return wfm::DescriptorPath(m_fd);
}

Reply RunProducerOnText(const std::string& filePath, int rotate, bool isVideo, const char* sizeName,
                        const std::string& owner) {
    // Text the test runner has buffered must go out first, or it would end up at the head of the
    // captured reply.
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int capture = ::memfd_create("reply", MFD_CLOEXEC);
    ::dup2(capture, STDOUT_FILENO);
    Reply reply;
    {
        // The inner scope destroys the producer while the capture is still in place, so anything
        // written on its way out is caught as well.
        ThumbManager producer(filePath, owner, rotate, isVideo);
        reply.returned = producer.outputThumbnail(sizeName);
    }
    // Output still held by stdio has to reach the capture before the descriptor is put back,
    // otherwise it would appear on the real standard output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    off_t size = ::lseek(capture, 0, SEEK_END);
    reply.raw.resize(static_cast<size_t>(size));
    if (size > 0 && ::pread(capture, reply.raw.data(), reply.raw.size(), 0) != size) {
        reply.raw.clear();
    }
    ::close(capture);

    // The blank line parts headers from body. In "A: 1\r\n\r\nxy" it is found at 4, the header
    // text is the first 6 bytes with its line end, and the body starts at 8. Without a blank line
    // headers and body stay empty, and only raw shows what was written.
    size_t end = reply.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        std::istringstream lines(reply.raw.substr(0, end + 2));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Only the first ": " splits a line, so the value may contain more of them. If a name
            // comes twice, the later value stays.
            size_t colon = line.find(": ");
            if (colon != std::string::npos) {
                reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
            }
        }
        reply.body = reply.raw.substr(end + 4);
    }
    return reply;
}

Reply RunProducer(const std::string& path, int rotate, bool isVideo, const char* sizeName, const std::string& owner) {
    OpenedFile file(path);
    // The file stays open until the producer has returned, as the descriptor path requires.
    return RunProducerOnText(file.DescriptorPath(), rotate, isVideo, sizeName, owner);
}

// Collects all the problems as one text, so a single failed comparison with "" shows every one of
// them.
std::string ProblemsOfThumbnailReply(const Reply& reply) {
    std::string problems;
    // An empty expected value asks only that the header be there, as for Last-Modified, whose
    // value depends on the file.
    auto expect = [&](const char* name, const std::string& value) {
        auto found = reply.headers.find(name);
        if (found == reply.headers.end() || (!value.empty() && found->second != value)) {
            problems += std::string("header ") + name + " is not '" + value + "'; ";
        }
    };
    expect("Content-Type", "image/jpeg");
    expect("Content-Length", std::to_string(reply.body.size()));
    expect("Cache-Control", "private, max-age=600");
    expect("Vary", "Accept, Cookie");
    expect("X-Content-Type-Options", "nosniff");
    expect("Last-Modified", "");
    auto etag = reply.headers.find("ETag");
    // Three characters are two quotes and at least one between them. A weak tag begins with W/ and
    // so fails the test of its first character.
    if (etag == reply.headers.end() || etag->second.size() < 3 || etag->second.front() != '"' ||
        etag->second.back() != '"') {
        problems += "no strong ETag; ";
    }
    if (!DecodeJpeg(reply.body)) {
        problems += "the body is not a JPEG; ";
    }
    return problems;
}

thumb::ImagePtr DecodeJpeg(const std::string& bytes) {
    thumb::EnsureLibrariesInitialised();
    if (bytes.empty()) {
        return nullptr;
    }
    // The producer leaves only its own loader unblocked; the tests' reader is
    // a different one.
    vips_operation_block_set("VipsForeignLoadJpegBuffer", FALSE);
    VipsImage* loaded = nullptr;
    // Without fail_on a damaged body could still load, with the missing part filled in, and would
    // count as a JPEG.
    if (vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &loaded, "fail_on", VIPS_FAIL_ON_ERROR,
                             nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    thumb::ImagePtr image(loaded);
    // Loading is lazy: the pixels are decoded only in this copy, so damage behind the header shows
    // here. The copy also frees the result from bytes, which the loader reads in place.
    VipsImage* copied = vips_image_copy_memory(image.get());
    if (copied == nullptr) {
        vips_error_clear();
        return nullptr;
    }
    return thumb::ImagePtr(copied);
}

// The area is given in fractions of the picture, so one check fits any size: at a width of 64,
// left 0.25 and width 0.25 mean columns 16 to 31. At least one pixel is taken each way, which
// keeps the count above zero.
std::array<double, 3> MeanColour(VipsImage* image, double left, double top, double width, double height) {
    int x = static_cast<int>(left * image->Xsize);
    int y = static_cast<int>(top * image->Ysize);
    int w = std::max(1, static_cast<int>(width * image->Xsize));
    int h = std::max(1, static_cast<int>(height * image->Ysize));
    VipsImage* area = nullptr;
    if (vips_extract_area(image, &area, x, y, w, h, nullptr) != 0) {
        // An area reaching outside the picture gives -1, which no mean of real samples can be.
        return {-1, -1, -1};
    }
    thumb::ImagePtr owned(area);
    std::vector<unsigned char> pixels = Pixels(area);
    int bands = area->Bands;
    std::array<double, 3> sum{};
    size_t count = pixels.size() / static_cast<size_t>(bands);
    for (size_t i = 0; i < count; ++i) {
        for (int band = 0; band < 3; ++band) {
            // A picture with one band counts as grey, its value used for all three colours. A
            // fourth band is left out.
            sum[band] += pixels[i * bands + std::min(band, bands - 1)];
        }
    }
    for (double& value : sum) {
        value /= static_cast<double>(count);
    }
    return sum;
}

double MeanDifference(VipsImage* a, VipsImage* b) {
    if (a->Xsize != b->Xsize || a->Ysize != b->Ysize || a->Bands != b->Bands) {
        // The largest difference that 8-bit samples can have, so pictures of unlike shape fail any
        // lower limit. Pictures without samples get the same answer below.
        return 255;
    }
    std::vector<unsigned char> left = Pixels(a);
    std::vector<unsigned char> right = Pixels(b);
    double sum = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        sum += std::abs(static_cast<int>(left[i]) - static_cast<int>(right[i]));
    }
    return left.empty() ? 255 : sum / static_cast<double>(left.size());
}

// An orientation of 0 leaves the tag out. Other values are only recorded in the metadata: the
// pixels are not turned, so left and right mean the stored picture.
std::string TwoColourJpeg(int width, int height, std::array<int, 3> left, std::array<int, 3> right, int orientation,
                          bool progressive) {
    thumb::ImagePtr image = TwoColourImage(width, height, left, right);
    if (orientation != 0) {
        vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
    }
    void* buffer = nullptr;
    size_t length = 0;
    int status = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 95, "interlace", progressive ? TRUE : FALSE,
                                      nullptr);
    return SavedBuffer(status, buffer, length);
}

// Writes a grey JPEG whose three components each have a scan of their own. Every scan covers
// coefficients 0 to 63 at full precision, so the file is sequential in spite of its several scans.
std::string ScanPerComponentJpeg(int width, int height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null and 0 makes libjpeg allocate the memory itself, and it becomes ours to
    // free with std::free.
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space set before it, and resets the scan script, so the scans may be
    // assigned only afterwards.
    jpeg_set_defaults(&info);
    jpeg_scan_info scans[3];
    for (int component = 0; component < 3; ++component) {
        scans[component] = jpeg_scan_info{1, {component, 0, 0, 0}, 0, 63, 0, 0};
    }
    info.scan_info = scans;
    info.num_scans = 3;
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3, 128);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    return bytes;
}

// Lays out length, type, data and checksum, with both numbers in network order. An empty chunk is
// therefore 12 bytes long. The type must have four characters.
std::string PngChunk(const char* type, const std::string& data) {
    uint32_t length = htonl(static_cast<uint32_t>(data.size()));
    std::string chunk(reinterpret_cast<const char*>(&length), 4);
    chunk += std::string(type, 4) + data;
    // The checksum covers type and data but not the length, hence the 4 bytes skipped.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
    uint32_t stored = htonl(static_cast<uint32_t>(crc));
    return chunk + std::string(reinterpret_cast<const char*>(&stored), 4);
}

std::string TwoColourPng(int width, int height, std::array<int, 3> left, std::array<int, 3> right) {
    thumb::ImagePtr image = TwoColourImage(width, height, left, right);
    void* buffer = nullptr;
    size_t length = 0;
    int status = vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 1, nullptr);
    return SavedBuffer(status, buffer, length);
}

// Each band has to be within the tolerance by itself, and a difference equal to it still passes:
// 250 is near 255 at a tolerance of 5.
bool Near(const std::array<double, 3>& colour, std::array<int, 3> expected, double tolerance) {
    for (int band = 0; band < 3; ++band) {
        if (std::abs(colour[band] - expected[band]) > tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace thumbtest
