// A plain PNG's rows read without libspng (ISA-L's inflate, our unfilter)
// give the very pixels libspng gives: each filter type, with and without
// alpha, chunks before the data, the data split over many chunks; a damaged
// file gets libspng's answer.
#include <arpa/inet.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "platform/thumb/png_decoder.h"
#include "platform/thumb/png_rows.h"
#include "support.h"

namespace {

using namespace thumbtest;

// The outcome of one decode, kept so that two runs can be compared field by field. On success
// refusal keeps its default, and on a refusal the sizes stay 0 and pixels stays empty, so two runs
// with the same outcome agree in every field.
struct Decoded {
    bool ok = false;
    thumb::Refusal refusal = thumb::Refusal::Internal;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// The box is large enough that nothing is averaged: the raster is the rows.
Decoded Decode(const std::string& path, thumb::PngRowSource rows) {
    OpenedFile opened(path);
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    thumb::Result<thumb::InputFile> file = thumb::OpenInputFile(opened.DescriptorPath(), false, limits);
    Decoded decoded;
    if (!file.Ok()) {
        decoded.refusal = file.Error().refusal;
        return decoded;
    }
    int orientation = 1;
    auto result = thumb::DecodePngForBox(file.Value(), 4096, limits, thumb::Deadline::After(20), orientation, rows);
    // An empty result is a third outcome beside a raster and a refusal. It is recorded as a
    // failure at once, because two such runs would return equal defaults and the comparison would
    // pass without any decoding.
    if (!result) {
        ADD_FAILURE() << path << ": left to libvips";
        return decoded;
    }
    if (!result->Ok()) {
        decoded.refusal = result->Error().refusal;
        return decoded;
    }
    decoded.ok = true;
    decoded.width = result->Value().width;
    decoded.height = result->Value().height;
    decoded.pixels = result->Value().pixels;
    return decoded;
}

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// Every row of path as libspng decodes it: RGB, or RGBA for a picture with
// alpha, bands bytes a pixel.
std::vector<uint8_t> LibspngRows(const std::string& path, int& bands, uint32_t& width) {
    // libspng reads from this buffer without copying it, so bytes is declared before context and
    // is destroyed after it.
    std::string bytes = ReadFileBytes(path);
    std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(0));
    spng_set_png_buffer(context.get(), bytes.data(), bytes.size());
    // Chunks are used whatever their checksums say, critical and ancillary ones alike.
    spng_set_crc_action(context.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    spng_ihdr header{};
    EXPECT_EQ(spng_get_ihdr(context.get(), &header), 0) << path;
    // Any colour type other than truecolour with alpha is asked for as RGB, so the transparency of
    // a tRNS chunk does not show in these rows.
    bands = header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 3;
    width = header.width;
    // Widening the width first keeps the product out of 32-bit arithmetic.
    std::vector<uint8_t> rows(size_t{header.width} * header.height * static_cast<size_t>(bands));
    EXPECT_EQ(spng_decode_image(context.get(), rows.data(), rows.size(), bands == 4 ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8, 0),
              0)
        << path;
    return rows;
}

// Every row of path read by thumb::PngRows; nullopt when it gives up.
std::optional<std::vector<uint8_t>> RowsRead(const std::string& path, uint32_t width, int bands, size_t count) {
    OpenedFile opened(path);
    thumb::Result<thumb::InputFile> file =
        thumb::OpenInputFile(opened.DescriptorPath(), false, cfg::CurrentConfig().limits);
    if (!file.Ok()) {
        return std::nullopt;
    }
    thumb::PngRows rows(file.Value(), width, bands);
    std::vector<uint8_t> read;
    size_t rowBytes = size_t{width} * static_cast<size_t>(bands);
    while (read.size() < count) {
        const unsigned char* row = rows.Next();
        if (row == nullptr) {
            return std::nullopt;
        }
        read.insert(read.end(), row, row + rowBytes);
    }
    return read;
}

// With a reference given, libspng reads that file and only PngRows reads path. Width and bands
// then come from the reference as well, so both files must hold the same picture.
void ExpectRowsOfLibspng(const std::string& path, const std::string& what, const std::string& reference = "") {
    int bands = 0;
    uint32_t width = 0;
    std::vector<uint8_t> expected = LibspngRows(reference.empty() ? path : reference, bands, width);
    std::optional<std::vector<uint8_t>> read = RowsRead(path, width, bands, expected.size());
    // A fatal assertion leaves only this helper, so the calling test still goes on to its next
    // file.
    ASSERT_TRUE(read.has_value()) << what << ": the rows were not read";
    EXPECT_TRUE(*read == expected) << what << ": the pixels differ";
}

// Checks agreement, not success: two identical refusals pass. A test that needs a refusal or a
// raster has to ask for it separately.
void ExpectSameAsLibspng(const std::string& path, const std::string& what) {
    Decoded fastest = Decode(path, thumb::PngRowSource::Fastest);
    Decoded libspng = Decode(path, thumb::PngRowSource::Libspng);
    EXPECT_EQ(fastest.ok, libspng.ok) << what;
    EXPECT_EQ(fastest.refusal, libspng.refusal) << what;
    EXPECT_EQ(fastest.width, libspng.width) << what;
    EXPECT_EQ(fastest.height, libspng.height) << what;
    EXPECT_TRUE(fastest.pixels == libspng.pixels) << what << ": the pixels differ";
}

// png with its image data cut into IDAT chunks of piece bytes, an empty
// IDAT among them, and a text chunk before the first.
std::string Rechunked(const std::string& png, size_t piece) {
    std::string head = png.substr(0, 8);
    std::string data;
    std::string tail;
    bool dataSeen = false;
    // The walk starts behind the 8-byte signature. A chunk takes 12 bytes besides its data
    // (length, type and checksum), so the condition keeps the reads of length and type inside the
    // string.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length;
        std::memcpy(&length, png.data() + at, 4);
        length = ntohl(length);
        std::string type = png.substr(at + 4, 4);
        // Taken with its length and checksum, so a chunk that is only moved needs no new checksum.
        std::string whole = png.substr(at, 12 + length);
        if (type == "IDAT") {
            data += png.substr(at + 8, length);
            dataSeen = true;
        } else if (dataSeen) {
            tail += whole;
        } else {
            head += whole;
        }
        at += 12 + length;
    }
    // The length is given because the text holds a zero byte between keyword and value: 7 + 1 + 10
    // = 18. Without it the string would end after "Comment".
    std::string out = head + PngChunk("tEXt", std::string("Comment\0split data", 18));
    for (size_t at = 0; at < data.size(); at += piece) {
        out += PngChunk("IDAT", data.substr(at, piece));
        if (at == 0) {
            out += PngChunk("IDAT", "");
        }
    }
    return out + tail;
}

class PlainPngRows : public testing::Test {
protected:
    void SetUp() override { InstallTestConfig(m_data.Path()); }

    // A 301 x 203 test picture encoded by ffmpeg with a filter chosen per
    // row among the five.
    std::string MixedFilters(const char* pixelFormat) {
        // The pixel format is part of the name, so pictures of both formats can lie in the
        // directory together.
        std::string path = m_files.Path() + "/mixed-" + pixelFormat + ".png";
        std::string command = std::string(FFMPEG_PROGRAM) +
                              " -loglevel error -y -f lavfi -i testsrc2=size=301x203 -frames:v 1 -pix_fmt " +
                              pixelFormat + " -pred mixed " + path;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }

    TempDir m_data;
    TempDir m_files;
};

TEST_F(PlainPngRows, PlainFilesGiveLibspngsPixels) {
    for (const char* name : {"basn2c08", "basn6a08", "f00n2c08", "f01n2c08", "f02n2c08", "f03n2c08", "f04n2c08",
                             "bgan6a08", "bgwn6a08", "cdfn2c08", "cdhn2c08", "cs5n2c08", "cs8n2c08", "z00n2c08",
                             "z03n2c08", "z06n2c08", "z09n2c08", "exif2c08", "g03n2c08", "pp0n6a08", "tp0n2c08",
                             "ccwn2c08"}) {
        ExpectRowsOfLibspng(CorpusPath(std::string("pngsuite/png/") + name + ".png"), name);
    }
    for (const char* format : {"rgb24", "rgba"}) {
        ExpectRowsOfLibspng(MixedFilters(format), std::string("mixed filters, ") + format);
    }
    // What decoding makes of them: the same raster either way.
    for (const char* name : {"basn6a08", "f04n2c08", "tbrn2c08"}) {
        ExpectSameAsLibspng(CorpusPath(std::string("pngsuite/png/") + name + ".png"), name);
    }
}

TEST_F(PlainPngRows, DataSplitOverManyChunksReadsTheSame) {
    std::string rgba = ReadFileBytes(MixedFilters("rgba"));
    std::string rgb = ReadFileBytes(CorpusPath("pngsuite/png/f04n2c08.png"));
    // With pieces of 1 even the two-byte zlib header is split, and the empty chunk falls between
    // its halves, so the reader has to carry its state across chunk borders and must not take an
    // empty chunk for the end.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{8192}}) {
        std::string label = "pieces of " + std::to_string(piece);
        // The unsplit file is the reference, so the expected pixels do not rest on how libspng
        // handles the split one.
        std::string wholeRgba = m_files.Write("whole-rgba.png", rgba);
        std::string wholeRgb = m_files.Write("whole-rgb.png", rgb);
        ExpectRowsOfLibspng(m_files.Write("split-rgba.png", Rechunked(rgba, piece)), label + ", RGBA", wholeRgba);
        ExpectRowsOfLibspng(m_files.Write("split-rgb.png", Rechunked(rgb, piece)), label + ", RGB", wholeRgb);
    }
}

TEST_F(PlainPngRows, DamagedDataGetsLibspngsAnswer) {
    std::string png = ReadFileBytes(MixedFilters("rgb24"));
    // The first 33 bytes of a PNG are its signature and header chunk, 8 + 12 + 13, so the second
    // case has a valid header and an end but no data between them.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in its data", png.substr(0, png.size() / 2)},
        {"no data chunk", png.substr(0, 33) + PngChunk("IEND", "")},
        {"a wrong stream header", [&] {
             std::string bad = Rechunked(png, 1 << 20);
             // The first byte behind the type is the first of the zlib stream. Its low four bits
             // name the method, 8 for deflate, and 0x09 makes them 9. The chunk's checksum is not
             // renewed, so it no longer fits either.
             size_t data = bad.find("IDAT") + 4;
             bad[data] = 0x09;  // not deflate
             return bad;
         }()},
    };
    for (const Case& c : cases) {
        std::string path = m_files.Write(std::string(c.name) + ".png", c.bytes);
        // The row reader has to give up by itself here, as the comparison below would also pass if
        // it returned wrong rows that the decoder then replaced.
        EXPECT_FALSE(RowsRead(path, 301, 3, 301 * 3 * 203).has_value()) << c.name << ": read rows of damaged data";
        ExpectSameAsLibspng(path, c.name);
    }
    // Intact rows behind a chunk libspng does not read: its answer too.
    std::string unknownCritical =
        m_files.Write("unknown-critical.png", png.substr(0, 33) + PngChunk("ABCD", "x") + png.substr(33));
    // The capital first letter of ABCD marks the chunk as critical, so a reader that does not know
    // it may not skip it.
    ExpectSameAsLibspng(unknownCritical, "an unknown critical chunk");
    // Agreement alone would also hold if both ways decoded the file, so the refusal is asked for
    // by itself.
    EXPECT_FALSE(Decode(unknownCritical, thumb::PngRowSource::Fastest).ok);
}

TEST(PngUnfilter, EachTypeUndoesItsFilterAndAnUnknownOneIsRefused) {
    const unsigned char previous[6] = {10, 20, 30, 40, 50, 60};
    // Rows of two RGB pixels, with sums kept modulo 256. Up: 250 + 40 = 290 gives 34. Average: the
    // first byte has no left neighbour, 1 + (0 + 10) / 2 = 6, and the fourth gives 4 + (6 + 40) /
    // 2 = 27. Paeth, fourth byte: left 11, above 40 and above-left 10 make 41, which is nearest to
    // 40, so the result is 44.
    struct Case {
        int type;
        std::vector<unsigned char> filtered;
        std::vector<unsigned char> expected;
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 5, 7, 9}},
        {2, {1, 2, 3, 250, 5, 6}, {11, 22, 33, 34, 55, 66}},
        {3, {1, 2, 3, 4, 5, 6}, {6, 12, 18, 27, 36, 45}},
        // Paeth: the first pixel takes the one above; then the nearest of
        // left, above and above-left to left + above - above-left.
        {4, {1, 2, 3, 4, 5, 6}, {11, 22, 33, 44, 55, 66}},
    };
    // Not const, since UnfilterRow writes its result over the filtered bytes.
    for (Case& c : cases) {
        EXPECT_TRUE(thumb::UnfilterRow(c.type, c.filtered.data(), previous, 6, 3)) << c.type;
        EXPECT_EQ(c.filtered, c.expected) << "filter type " << c.type;
    }
    unsigned char row[3] = {1, 2, 3};
    // PNG defines types 0 to 4, so 5 is the first that must be refused.
    EXPECT_FALSE(thumb::UnfilterRow(5, row, previous, 3, 3));
}

}  // namespace
