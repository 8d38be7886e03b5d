#include "jpeg_decoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <jpeglib.h>

#include "colour_profile.h"

namespace thumb {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kRowsPerBatch = 16;
constexpr int kPlanes = 3;
// Rows of one plane per iMCU row at most: 4 blocks high, 8 rows a block.
constexpr int kMaxPlaneRowsPerCall = MAX_SAMP_FACTOR * DCTSIZE;
constexpr unsigned kExifMarker = JPEG_APP0 + 1;
constexpr unsigned kIccMarker = JPEG_APP0 + 2;

// libjpeg's source, reading the file through its descriptor. At the end of
// the data it hands libjpeg an end-of-image marker, as its own readers do,
// and remembers that the file ended before the decoder was done.
struct DescriptorReader {
    jpeg_source_mgr manager;  // first, so that libjpeg's pointer is ours
    const InputFile* file;
    int64_t offset;
    bool endedEarly;
    JOCTET buffer[kReadChunk];
};

DescriptorReader* ReaderOf(j_decompress_ptr info) {
    return reinterpret_cast<DescriptorReader*>(info->src);
}

void InitSource(j_decompress_ptr /*info*/) {}
void TermSource(j_decompress_ptr /*info*/) {}

boolean FillInputBuffer(j_decompress_ptr info) {
    DescriptorReader* reader = ReaderOf(info);
    ssize_t got = ReadAt(*reader->file, reader->buffer, sizeof(reader->buffer), reader->offset);
    if (got <= 0) {
        reader->endedEarly = true;
        reader->buffer[0] = 0xFF;
        reader->buffer[1] = JPEG_EOI;
        got = 2;
    } else {
        reader->offset += got;
    }
    reader->manager.next_input_byte = reader->buffer;
    reader->manager.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

void SkipInputData(j_decompress_ptr info, long count) {
    DescriptorReader* reader = ReaderOf(info);
    if (count <= 0) {
        return;
    }
    size_t skip = static_cast<size_t>(count);
    if (skip <= reader->manager.bytes_in_buffer) {
        reader->manager.next_input_byte += skip;
        reader->manager.bytes_in_buffer -= skip;
        return;
    }
    reader->offset += static_cast<int64_t>(skip - reader->manager.bytes_in_buffer);
    reader->manager.next_input_byte = reader->buffer;
    reader->manager.bytes_in_buffer = 0;
}

struct ErrorTrap {
    jpeg_error_mgr manager;  // first, as for the reader
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ExitWithError(j_common_ptr info) {
    auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
    trap->manager.format_message(info, trap->message);
    std::longjmp(trap->jump, 1);
}

// Warnings (corrupt data libjpeg recovers from, extraneous bytes) do not
// refuse a file, as libvips's loader does not; a premature end is caught by
// the reader instead.
void IgnoreMessage(j_common_ptr /*info*/, int /*level*/) {}

enum class Outcome { Decoded, LeaveToLibvips, TooManyPixels, TooManyInterlacedPixels, Deadline, Failed };

// A progressive file is decoded whole inside jpeg_start_decompress; libjpeg
// reports its progress there, which is where a passed deadline stops it.
struct DeadlineWatch {
    jpeg_progress_mgr manager;  // first, as for the reader
    const Deadline* deadline;
    ErrorTrap* trap;
    bool passed;
};

void CheckDeadline(j_common_ptr info) {
    auto* watch = reinterpret_cast<DeadlineWatch*>(info->progress);
    if (watch->deadline->Passed()) {
        watch->passed = true;
        std::longjmp(watch->trap->jump, 1);
    }
}

// Everything one decode holds, plain data only: libjpeg reports errors by
// longjmp, which must not cross an object with a destructor.
struct Decode {
    jpeg_decompress_struct info;
    ErrorTrap trap;
    DescriptorReader* reader;
    DeadlineWatch watch;
    Raster* raster;  // the caller's, so that its destructor is never jumped over
    YcbcrPlanes* planes;  // the caller's too; read when wantPlanes and possible
    bool wantPlanes;
    bool readPlanes;
    int planeWidth[kPlanes];  // each plane's size without the blocks' padding
    int planeHeight[kPlanes];
    JOCTET* icc;     // malloc'd by libjpeg
    unsigned iccLength;
    int orientation;
    int64_t width;
    int64_t height;
};

int OrientationOfMarkers(jpeg_saved_marker_ptr marker) {
    for (; marker != nullptr; marker = marker->next) {
        if (marker->marker == kExifMarker) {
            return ExifOrientation(marker->data, marker->data_length);
        }
    }
    return 1;
}

Outcome CheckLimits(const Decode& decode, const cfg::DecoderLimits& limits) {
    int64_t pixels = decode.width * decode.height;
    if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
        return Outcome::TooManyPixels;
    }
    // A file of several scans (progressive, or sequential with a scan per
    // component) is held whole in coefficients while it decodes.
    if (limits.maxInterlacedPixels > 0 && pixels > limits.maxInterlacedPixels &&
        jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&decode.info))) {
        return Outcome::TooManyInterlacedPixels;
    }
    return Outcome::Decoded;
}

Outcome ReadRows(Decode& decode, const Deadline& deadline) {
    jpeg_decompress_struct& info = decode.info;
    Raster& raster = *decode.raster;
    raster.width = static_cast<int>(info.output_width);
    raster.height = static_cast<int>(info.output_height);
    raster.bands = info.output_components;
    raster.pixels.resize(static_cast<size_t>(raster.width) * raster.height * raster.bands);
    JSAMPROW rows[kRowsPerBatch];
    while (info.output_scanline < info.output_height) {
        if (deadline.Passed()) {
            return Outcome::Deadline;
        }
        JDIMENSION wanted = std::min<JDIMENSION>(kRowsPerBatch, info.output_height - info.output_scanline);
        for (JDIMENSION i = 0; i < wanted; ++i) {
            rows[i] = raster.Row(static_cast<int>(info.output_scanline + i));
        }
        if (jpeg_read_scanlines(&info, rows, wanted) == 0) {
            return Outcome::Failed;
        }
    }
    return Outcome::Decoded;
}

// A file whose planes a 4:2:0 encoder can take as they are: YCbCr, the luma
// at the full size (the chroma at any), and nothing to convert its colours.
bool PlanesServe(const Decode& decode) {
    const jpeg_decompress_struct& info = decode.info;
    if (!decode.wantPlanes || info.jpeg_color_space != JCS_YCbCr || info.num_components != kPlanes ||
        info.comp_info[0].h_samp_factor != info.max_h_samp_factor ||
        info.comp_info[0].v_samp_factor != info.max_v_samp_factor) {
        return false;
    }
    return decode.icc == nullptr ||
           IsSrgbProfile(std::string_view(reinterpret_cast<const char*>(decode.icc), decode.iccLength));
}

Raster* PlaneOf(YcbcrPlanes& planes, int component) {
    return component == 0 ? &planes.luma : component == 1 ? &planes.blue : &planes.red;
}

// Each plane at its own scaled size. libjpeg writes whole blocks, so the
// planes are read padded to them and cut to size by the caller
// (CutToSize), outside the reach of libjpeg's longjmp.
Outcome ReadPlanes(Decode& decode, const Deadline& deadline) {
    jpeg_decompress_struct& info = decode.info;
    int rowsPerCall[kPlanes];
    for (int c = 0; c < kPlanes; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        rowsPerCall[c] = component.v_samp_factor * component.DCT_scaled_size;
        Raster& plane = *PlaneOf(*decode.planes, c);
        plane.width = static_cast<int>(component.width_in_blocks) * component.DCT_scaled_size;
        plane.height = static_cast<int>(info.total_iMCU_rows) * rowsPerCall[c];
        plane.bands = 1;
        plane.pixels.resize(static_cast<size_t>(plane.width) * plane.height);
    }
    JDIMENSION linesPerCall = static_cast<JDIMENSION>(info.max_v_samp_factor * info.min_DCT_scaled_size);
    JSAMPROW rows[kPlanes][kMaxPlaneRowsPerCall];
    JSAMPARRAY image[kPlanes];
    for (JDIMENSION call = 0; info.output_scanline < info.output_height; ++call) {
        if (deadline.Passed()) {
            return Outcome::Deadline;
        }
        for (int c = 0; c < kPlanes; ++c) {
            for (int r = 0; r < rowsPerCall[c]; ++r) {
                rows[c][r] = PlaneOf(*decode.planes, c)->Row(static_cast<int>(call) * rowsPerCall[c] + r);
            }
            image[c] = rows[c];
        }
        if (jpeg_read_raw_data(&info, image, linesPerCall) == 0) {
            return Outcome::Failed;
        }
    }
    return Outcome::Decoded;
}

Raster CutToSize(const Raster& padded, int width, int height) {
    Raster cut{width, height, 1, {}};
    cut.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        std::copy_n(padded.Row(y), width, cut.Row(y));
    }
    return cut;
}

Outcome Run(Decode& decode, int box, const cfg::DecoderLimits& limits, const Deadline& deadline) {
    jpeg_decompress_struct& info = decode.info;
    if (setjmp(decode.trap.jump) != 0) {
        return decode.watch.passed ? Outcome::Deadline : Outcome::Failed;
    }
    jpeg_create_decompress(&info);
    info.src = &decode.reader->manager;
    decode.watch.manager.progress_monitor = CheckDeadline;
    decode.watch.deadline = &deadline;
    decode.watch.trap = &decode.trap;
    info.progress = &decode.watch.manager;
    jpeg_save_markers(&info, kExifMarker, 0xFFFF);
    jpeg_save_markers(&info, kIccMarker, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    decode.width = info.image_width;
    decode.height = info.image_height;
    if (Outcome limited = CheckLimits(decode, limits); limited != Outcome::Decoded) {
        return limited;
    }
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            info.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_RGB:
        case JCS_YCbCr:
            info.out_color_space = JCS_RGB;
            break;
        default:
            return Outcome::LeaveToLibvips;
    }
    decode.orientation = OrientationOfMarkers(info.marker_list);
    if (!jpeg_read_icc_profile(&info, &decode.icc, &decode.iccLength)) {
        decode.icc = nullptr;
        decode.iccLength = 0;
    }
    info.scale_num = static_cast<unsigned>(
        JpegScaleEighthsFor(static_cast<int>(std::max(info.image_width, info.image_height)), box));
    info.scale_denom = 8;
    decode.readPlanes = PlanesServe(decode);
    if (decode.readPlanes) {
        info.raw_data_out = TRUE;
        jpeg_start_decompress(&info);
        for (int c = 0; c < kPlanes; ++c) {
            decode.planeWidth[c] = static_cast<int>(info.comp_info[c].downsampled_width);
            decode.planeHeight[c] = static_cast<int>(info.comp_info[c].downsampled_height);
        }
        return ReadPlanes(decode, deadline);
    }
    jpeg_start_decompress(&info);
    return ReadRows(decode, deadline);
}

std::string SizeText(const Decode& decode) {
    return std::to_string(decode.width) + "x" + std::to_string(decode.height);
}

uint32_t ReadUnsigned(const unsigned char* at, int bytes, bool littleEndian) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        int index = littleEndian ? bytes - 1 - i : i;
        value = (value << 8) | at[index];
    }
    return value;
}

}  // namespace

int JpegScaleEighthsFor(int longerSide, int box) {
    for (int eighths = 1; eighths < 8; eighths *= 2) {
        if (static_cast<int64_t>(longerSide) * eighths >= static_cast<int64_t>(box) * 8) {
            return eighths;
        }
    }
    return 8;
}

int ExifOrientation(const unsigned char* data, size_t length) {
    constexpr size_t kPrefix = 6;  // "Exif\0\0"
    constexpr uint32_t kOrientationTag = 0x0112;
    constexpr uint32_t kShortType = 3;
    if (length < kPrefix + 8 || std::memcmp(data, "Exif\0\0", kPrefix) != 0) {
        return 1;
    }
    const unsigned char* tiff = data + kPrefix;
    size_t size = length - kPrefix;
    bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) {
        return 1;
    }
    if (ReadUnsigned(tiff + 2, 2, little) != 42) {
        return 1;
    }
    uint64_t directory = ReadUnsigned(tiff + 4, 4, little);
    if (directory + 2 > size) {
        return 1;
    }
    uint32_t entries = ReadUnsigned(tiff + directory, 2, little);
    for (uint32_t i = 0; i < entries; ++i) {
        uint64_t entry = directory + 2 + 12 * static_cast<uint64_t>(i);
        if (entry + 12 > size) {
            break;
        }
        if (ReadUnsigned(tiff + entry, 2, little) == kOrientationTag &&
            ReadUnsigned(tiff + entry + 2, 2, little) == kShortType) {
            uint32_t value = ReadUnsigned(tiff + entry + 8, 2, little);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

std::optional<Result<DecodedJpeg>> DecodeJpegForBox(const InputFile& file, int box, const cfg::DecoderLimits& limits,
                                                     const Deadline& deadline, JpegPixels pixels) {
    auto reader = std::make_unique<DescriptorReader>();
    reader->manager.init_source = InitSource;
    reader->manager.fill_input_buffer = FillInputBuffer;
    reader->manager.skip_input_data = SkipInputData;
    reader->manager.resync_to_restart = jpeg_resync_to_restart;
    reader->manager.term_source = TermSource;
    reader->file = &file;
    DecodedJpeg decoded;
    auto decode = std::make_unique<Decode>();
    decode->info.err = jpeg_std_error(&decode->trap.manager);
    decode->trap.manager.error_exit = ExitWithError;
    decode->trap.manager.emit_message = IgnoreMessage;
    decode->reader = reader.get();
    decode->raster = &decoded.raster;
    YcbcrPlanes padded;
    decode->planes = &padded;
    decode->wantPlanes = pixels == JpegPixels::Ycbcr;
    decode->orientation = 1;

    Outcome outcome = Run(*decode, box, limits, deadline);
    jpeg_destroy_decompress(&decode->info);
    decoded.orientation = decode->orientation;
    if (decode->icc != nullptr) {
        decoded.iccProfile.assign(reinterpret_cast<const char*>(decode->icc), decode->iccLength);
        std::free(decode->icc);
    }
    switch (outcome) {
        case Outcome::LeaveToLibvips:
            return std::nullopt;
        case Outcome::TooManyPixels:
            return Result<DecodedJpeg>(Refuse(Refusal::TooManyPixels, SizeText(*decode)));
        case Outcome::TooManyInterlacedPixels:
            return Result<DecodedJpeg>(Refuse(Refusal::TooManyPixels, SizeText(*decode) + " interlaced"));
        case Outcome::Deadline:
            return Result<DecodedJpeg>(Refuse(Refusal::DeadlineExceeded));
        case Outcome::Failed:
            return Result<DecodedJpeg>(
                Refuse(Refusal::Undecodable, decode->trap.message[0] != 0 ? decode->trap.message : "JPEG data"));
        case Outcome::Decoded:
            break;
    }
    if (reader->endedEarly) {
        return Result<DecodedJpeg>(Refuse(Refusal::Undecodable, "truncated JPEG data"));
    }
    if (decode->readPlanes) {
        decoded.planes = YcbcrPlanes{};
        for (int c = 0; c < kPlanes; ++c) {
            *PlaneOf(*decoded.planes, c) = CutToSize(*PlaneOf(padded, c), decode->planeWidth[c], decode->planeHeight[c]);
        }
    }
    return Result<DecodedJpeg>(std::move(decoded));
}

}  // namespace thumb
