#include "png_decoder.h"

#include "byte_order.h"
#include "colour_profile.h"
#include "jpeg_decoder.h"
#include "png_rows.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spng.h>
#include <zlib.h>

namespace thumb {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// No ancillary chunk of a photograph comes near this; the bound keeps a
// crafted text chunk from taking the worker's memory.
constexpr size_t kChunkLimit = 16 << 20;
constexpr int kRowsBetweenDeadlineChecks = 64;

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngFree>;

// libspng asks for exact byte counts, often a few bytes at a time.
int ReadForLibspng(spng_ctx* /*context*/, void* file, void* destination, size_t length) {
    return static_cast<BufferedFile*>(file)->Read(static_cast<unsigned char*>(destination), length) ? 0
                                                                                                     : SPNG_IO_EOF;
}

// The signature, then IHDR: length, type, 13 bytes of data, checksum.
constexpr size_t kHeaderChunkEnd = 8 + 4 + 4 + 13 + 4;

// libspng checks a chunk's checksum only as it reads on, by which time the
// action for data past the header is set; the header is checked here.
bool HeaderChecksumHolds(const InputFile& file) {
    std::string head = ReadHead(file, kHeaderChunkEnd);
    if (head.size() != kHeaderChunkEnd) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const Bytef*>(head.data());
    uLong computed = crc32(0L, bytes + 12, 4 + 13);
    uLong stored = BigEndian32(bytes + 29);
    return computed == stored;
}

Failure SpngFailure(int error) {
    return Refuse(Refusal::Undecodable, std::string("PNG: ") + spng_strerror(error));
}

bool ReadOrAbsent(int chunkError) {
    return chunkError == 0 || chunkError == SPNG_ECHUNKAVAIL;
}

bool HasTransparency(spng_ctx* context, const spng_ihdr& header) {
    spng_trns trns{};
    return header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
           header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(context, &trns) == 0;
}

// Averages rows of width pixels (RGB, or RGBA laid on white) into a raster
// shrink times smaller on each side, the last block of each side taking the
// pixels left over.
class RowShrinker {
public:
    RowShrinker(int width, int height, int shrink, int bands)
        : m_width(width), m_shrink(shrink), m_bands(bands) {
        m_out.width = (width + shrink - 1) / shrink;
        m_out.height = (height + shrink - 1) / shrink;
        m_out.bands = 3;
        m_out.pixels.resize(static_cast<size_t>(m_out.width) * m_out.height * 3);
        m_sums.assign(static_cast<size_t>(m_out.width) * 3, 0);
        m_rowsPerBlock = std::min(shrink, height);
        m_height = height;
    }

    void Add(const unsigned char* row) {
        const unsigned char* pixel = row;
        for (int ox = 0; ox < m_out.width; ++ox) {
            int columns = std::min(m_shrink, m_width - ox * m_shrink);
            uint32_t red = 0;
            uint32_t green = 0;
            uint32_t blue = 0;
            if (m_bands == 4) {
                for (int k = 0; k < columns; ++k, pixel += 4) {
                    uint32_t alpha = pixel[3];
                    uint32_t white = 255 * (255 - alpha) + 127;
                    red += (pixel[0] * alpha + white) / 255;
                    green += (pixel[1] * alpha + white) / 255;
                    blue += (pixel[2] * alpha + white) / 255;
                }
            } else {
                for (int k = 0; k < columns; ++k, pixel += 3) {
                    red += pixel[0];
                    green += pixel[1];
                    blue += pixel[2];
                }
            }
            uint32_t* sum = &m_sums[static_cast<size_t>(ox) * 3];
            sum[0] += red;
            sum[1] += green;
            sum[2] += blue;
        }
        if (++m_rowsInBlock == m_rowsPerBlock) {
            Emit();
        }
    }

    Raster Take() { return std::move(m_out); }

private:
    void Emit() {
        uint8_t* target = m_out.Row(m_outRow);
        for (int ox = 0; ox < m_out.width; ++ox) {
            uint32_t columns = static_cast<uint32_t>(std::min(m_shrink, m_width - ox * m_shrink));
            uint32_t count = columns * static_cast<uint32_t>(m_rowsInBlock);
            for (int b = 0; b < 3; ++b) {
                uint32_t& sum = m_sums[static_cast<size_t>(ox) * 3 + b];
                target[ox * 3 + b] = static_cast<uint8_t>((sum + count / 2) / count);
                sum = 0;
            }
        }
        ++m_outRow;
        m_rowsInBlock = 0;
        int rowsLeft = m_height - m_outRow * m_shrink;
        m_rowsPerBlock = std::min(m_shrink, rowsLeft);
    }

    int m_width;
    int m_height = 0;
    int m_shrink;
    int m_bands;
    int m_rowsPerBlock = 0;
    int m_rowsInBlock = 0;
    int m_outRow = 0;
    std::vector<uint32_t> m_sums;
    Raster m_out;
};

// Rows of 8-bit truecolour, bands bytes a pixel, without libspng (see
// png_rows.h); nullopt when the data is damaged or short, which libspng
// then decides on, so that such a file gets the answer it always got.
std::optional<Result<Raster>> ShrinkPlainRows(const InputFile& file, int width, int height, int shrink, int bands,
                                              const Deadline& deadline) {
    PngRows rows(file, static_cast<uint32_t>(width), bands);
    RowShrinker shrinker(width, height, shrink, bands);
    for (int y = 0; y < height; ++y) {
        if (y % kRowsBetweenDeadlineChecks == 0 && deadline.Passed()) {
            return Result<Raster>(Refuse(Refusal::DeadlineExceeded));
        }
        const unsigned char* row = rows.Next();
        if (row == nullptr) {
            return std::nullopt;
        }
        shrinker.Add(row);
    }
    return Result<Raster>(shrinker.Take());
}

}  // namespace

int PngShrinkFor(int longerSide, int box) {
    return std::max(1, longerSide / (2 * box));
}

std::optional<Result<Raster>> DecodePngForBox(const InputFile& file, int box, const cfg::DecoderLimits& limits,
                                              const Deadline& deadline, int& orientation, PngRowSource rows) {
    orientation = 1;
    SpngPtr context(spng_ctx_new(0));
    if (!context) {
        return Result<Raster>(Refuse(Refusal::Internal, "libspng context"));
    }
    BufferedFile reader(file, kReadChunk);
    spng_set_png_stream(context.get(), ReadForLibspng, &reader);
    spng_set_chunk_limits(context.get(), kChunkLimit, kChunkLimit);
    spng_ihdr header{};
    if (int error = spng_get_ihdr(context.get(), &header)) {
        return Result<Raster>(SpngFailure(error));
    }
    // A wrong checksum on the header refuses the file; past it, a wrong
    // checksum over data that decodes does not, as with libvips's reader.
    if (!HeaderChecksumHolds(file)) {
        return Result<Raster>(Refuse(Refusal::Undecodable, "PNG: header checksum"));
    }
    spng_set_crc_action(context.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    int64_t width = header.width;
    int64_t height = header.height;
    int64_t pixels = width * height;
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
        return Result<Raster>(Refuse(Refusal::TooManyPixels, size));
    }
    bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
    if (limits.maxInterlacedPixels > 0 && pixels > limits.maxInterlacedPixels && interlaced) {
        return Result<Raster>(Refuse(Refusal::TooManyPixels, size + " interlaced"));
    }
    spng_iccp iccp{};
    const int iccpRead = spng_get_iccp(context.get(), &iccp);
    if (iccpRead == 0 && !IsSrgbProfile(std::string_view(iccp.profile, iccp.profile_len))) {
        return std::nullopt;
    }
    spng_exif exif{};
    const int exifRead = spng_get_exif(context.get(), &exif);
    if (exifRead == 0 && exif.data != nullptr) {
        // eXIf holds the TIFF structure that a JPEG's APP1 holds after its prefix.
        std::string block = std::string("Exif\0\0", 6) + std::string(exif.data, exif.length);
        orientation = ExifOrientation(reinterpret_cast<const unsigned char*>(block.data()), block.size());
    }
    bool alpha = HasTransparency(context.get(), header);
    int format = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    int bands = alpha ? 4 : 3;
    size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bands);
    int shrink = PngShrinkFor(static_cast<int>(std::max(width, height)), box);
    bool plain = !interlaced && header.bit_depth == 8 &&
                 (header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                  (header.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !alpha));
    // Chunks before the data that libspng cannot read (an unknown critical
    // one, a damaged one) leave the file to it, for the answer it gives.
    spng_trns trns{};
    const bool chunksRead = ReadOrAbsent(iccpRead) && ReadOrAbsent(exifRead) &&
                            ReadOrAbsent(spng_get_trns(context.get(), &trns));
    if (plain && chunksRead && rows == PngRowSource::Fastest) {
        if (auto shrunk = ShrinkPlainRows(file, static_cast<int>(width), static_cast<int>(height), shrink, bands,
                                          deadline)) {
            return shrunk;
        }
    }
    RowShrinker shrinker(static_cast<int>(width), static_cast<int>(height), shrink, bands);
    if (interlaced) {
        std::vector<unsigned char> whole(rowBytes * static_cast<size_t>(height));
        if (int error = spng_decode_image(context.get(), whole.data(), whole.size(), format, SPNG_DECODE_TRNS)) {
            return Result<Raster>(SpngFailure(error));
        }
        for (int64_t y = 0; y < height; ++y) {
            shrinker.Add(whole.data() + rowBytes * static_cast<size_t>(y));
        }
        return Result<Raster>(shrinker.Take());
    }
    if (int error = spng_decode_image(context.get(), nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
        return Result<Raster>(SpngFailure(error));
    }
    std::vector<unsigned char> row(rowBytes);
    for (int64_t y = 0; y < height; ++y) {
        if (y % kRowsBetweenDeadlineChecks == 0 && deadline.Passed()) {
            return Result<Raster>(Refuse(Refusal::DeadlineExceeded));
        }
        int status = spng_decode_row(context.get(), row.data(), row.size());
        if (status != 0 && !(status == SPNG_EOI && y == height - 1)) {
            return Result<Raster>(SpngFailure(status));
        }
        shrinker.Add(row.data());
    }
    return Result<Raster>(shrinker.Take());
}

}  // namespace thumb
