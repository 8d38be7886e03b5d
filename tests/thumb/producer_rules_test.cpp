// The requests that the producer refuses before it looks at any pixel, and
// the shape of its reply.
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "platform/thumb/magic.h"
#include "platform/thumb/reply.h"
#include "platform/thumb/sizes.h"
#include "support.h"

namespace {

using namespace thumbtest;

// Names must match exactly: a capital letter or a trailing space is enough to lose the box.
// "original" gives the same empty answer as an unknown name, so a caller cannot tell the two apart
// by this function.
TEST(SizeNames, KnownNamesAreBoxesAndOthersAreRefused) {
    struct Case {
        const char* name;
        std::optional<int> box;
    } cases[] = {
        {"small", 256}, {"medium", 512}, {"large", 1024}, {"xl", 2048},
        {"original", std::nullopt}, {"", std::nullopt}, {"Small", std::nullopt}, {"xxl", std::nullopt},
        {"small ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumb::BoxForSizeName(c.name), c.box) << c.name;
    }
}

// The remainder of a negative number is negative in C++, so -450 first becomes -90 and needs
// another 360 to reach 270. INT_MAX and INT_MIN leave 127 and -128, which are no quarter turns.
// They also catch arithmetic that adds or negates before it takes the remainder, which would
// overflow there.
TEST(Rotation, QuarterTurnsModulo360AndNothingElse) {
    struct Case {
        int given;
        std::optional<int> normalised;
    } cases[] = {
        {0, 0},     {90, 90},   {180, 180}, {270, 270}, {360, 0},
        {450, 90},  {-90, 270}, {-180, 180}, {-360, 0}, {-450, 270},
        {45, std::nullopt}, {1, std::nullopt}, {-1, std::nullopt}, {91, std::nullopt},
        {INT_MAX, std::nullopt}, {INT_MIN, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumb::NormaliseRotation(c.given), c.normalised) << c.given;
    }
}

TEST(Signatures, EachFormatAcceptsOnlyItsOwnOpening) {
    using media::Format;
    using namespace std::string_view_literals;
    // The sv suffix keeps zero bytes that a plain C string would end at. Some literals are cut
    // before "ftyp" because a hex escape takes in every hex digit that follows, and f is one.
    // Matroska and WebM open with the same four bytes, so a match does not tell them apart.
    // Playlists and concat scripts are text that names other media, and must not pass as a
    // container. An opening that is too short, or empty, does not match.
    struct Case {
        Format format;
        std::string_view head;
        bool matches;
    } cases[] = {
        {Format::Jpeg, "\xFF\xD8\xFF\xE0\0\x10JFIF"sv, true},
        {Format::Jpeg, "\x89PNG\r\n\x1A\n"sv, false},
        {Format::Jpeg, "<svg xmlns="sv, false},
        {Format::Jpeg, "\xFF\xD8"sv, false},
        {Format::Png, "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, true},
        {Format::Png, "%PDF-1.4"sv, false},
        {Format::WebP, "RIFF\x10\0\0\0WEBPVP8 "sv, true},
        {Format::WebP, "RIFF\x10\0\0\0WAVEfmt "sv, false},
        {Format::Heif, "\0\0\0\x18" "ftypheic\0\0\0\0"sv, true},
        {Format::Heif, "\0\0\0\x18" "ftypisom\0\0\0\0"sv, false},
        {Format::Avif, "\0\0\0\x1C" "ftypavif\0\0\0\0"sv, true},
        {Format::Gif, "GIF89a\x01\0"sv, true},
        {Format::Gif, "GIF90a"sv, false},
        {Format::Tiff, "II*\0\x08\0\0\0"sv, true},
        {Format::Tiff, "MM\0*\0\0\0\x08"sv, true},
        {Format::Mp4, "\0\0\0\x20" "ftypisom"sv, true},
        {Format::Mp4, "#EXTM3U\n#EXT-X-"sv, false},
        {Format::Mp4, "ffconcat version 1.0\n"sv, false},
        {Format::Matroska, "\x1A\x45\xDF\xA3\x01"sv, true},
        {Format::Matroska, "#EXTM3U\n"sv, false},
        {Format::WebM, "\x1A\x45\xDF\xA3"sv, true},
        {Format::Jpeg, ""sv, false},
    };
    for (const Case& c : cases) {
        // The heads hold zero and unprintable bytes, so the failure message shows them escaped.
        EXPECT_EQ(thumb::ContentMatchesFormat(c.format, c.head), c.matches)
            << static_cast<int>(c.format) << " " << testing::PrintToString(std::string(c.head));
    }
}

// Comparing the whole string fixes the order of the headers, the quotes put around the tag, and
// the blank line before the body. Content-Length is 8, the size of "JPEGDATA", and the time is
// given in seconds since 1970 and printed in GMT.
TEST(Reply, HeaderBlockThenTheBytes) {
    std::string reply = thumb::BuildThumbnailReply("JPEGDATA", "image/jpeg", "abc123", 784111777);
    EXPECT_EQ(reply,
              "Content-Type: image/jpeg\r\n"
              "Content-Length: 8\r\n"
              "ETag: \"abc123\"\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Cache-Control: private, max-age=600\r\n"
              "Vary: Accept, Cookie\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n"
              "JPEGDATA");
}

// The configured data directory and the pictures are kept in separate temporary directories.
class ProducerRefusals : public testing::Test {
protected:
    void SetUp() override { InstallTestConfig(m_data.Path()); }
    TempDir m_data;
    TempDir m_files;
};

// Every refusal leaves standard output untouched, so the module's not-found
// reply is all the visitor gets.
TEST_F(ProducerRefusals, RequestsRefusedWithNothingWritten) {
    // One valid JPEG under three names: where a case with a copy is refused, the extension is the
    // cause and not the content.
    std::string jpeg = m_files.Write("a.jpg", TwoColourJpeg(64, 48, {255, 0, 0}, {0, 0, 255}, 0));
    std::string noExtension = m_files.Copy(jpeg, "picture");
    std::string video = m_files.Copy(jpeg, "clip.mp4");
    // These stay open to the end of the test, because the paths in the table name descriptor
    // numbers and mean nothing once those are closed.
    OpenedFile image(jpeg);
    OpenedFile bare(noExtension);
    OpenedFile misnamed(video);
    OpenedFile directory(m_files.Path());
    // Each case departs from the accepted request at the end of the test in one respect, so a
    // refusal points to one rule. The leading zero spells the number of an open descriptor in a
    // second way, which must not be accepted.
    struct Case {
        const char* why;
        std::string text;
        int rotate;
        bool isVideo;
        const char* size;
    } cases[] = {
        {"original is not a thumbnail", image.DescriptorPath(), 0, false, "original"},
        {"unknown size", image.DescriptorPath(), 0, false, "huge"},
        {"rotation not a quarter turn", image.DescriptorPath(), 45, false, "small"},
        {"a file name, not a descriptor", jpeg, 0, false, "small"},
        {"leading zero", "/proc/self/fd/0" + std::to_string(image.Fd()), 0, false, "small"},
        {"descriptor not open", "/proc/self/fd/999999", 0, false, "small"},
        {"descriptor of a directory", directory.DescriptorPath(), 0, false, "small"},
        {"no served extension", bare.DescriptorPath(), 0, false, "small"},
        {"image announced as video", image.DescriptorPath(), 0, true, "small"},
        {"video extension announced as image", misnamed.DescriptorPath(), 0, false, "small"},
    };
    for (const Case& c : cases) {
        Reply reply = RunProducerOnText(c.text, c.rotate, c.isVideo, c.size);
        EXPECT_FALSE(reply.returned) << c.why;
        // Checked apart from the return value, since a refusal after the first header was written
        // would already have spoilt the reply.
        EXPECT_EQ(reply.raw, "") << c.why;
    }
    // The counterpart: the same descriptor with an allowed size and rotation gives a full reply,
    // so the refusals above do not come from the picture or the configuration.
    Reply fine = RunProducerOnText(image.DescriptorPath(), 0, false, "small");
    EXPECT_TRUE(fine.returned);
    EXPECT_EQ(ProblemsOfThumbnailReply(fine), "");
}

// The limit is inclusive: a file one byte over it is refused, and a file of exactly that size is
// served.
TEST_F(ProducerRefusals, FileOverTheSizeLimitIsRefused) {
    std::string jpeg = m_files.Write("a.jpg", TwoColourJpeg(64, 48, {255, 0, 0}, {0, 0, 255}, 0));
    int64_t size = static_cast<int64_t>(ReadFileBytes(jpeg).size());
    InstallTestConfig(m_data.Path(), [&](cfg::Config& config) { config.limits.maxFileBytes = size - 1; });
    EXPECT_FALSE(RunProducer(jpeg, 0, false, "small").returned);
    // Every installation starts again from the defaults, so nothing of the lower limit is left
    // over.
    InstallTestConfig(m_data.Path(), [&](cfg::Config& config) { config.limits.maxFileBytes = size; });
    EXPECT_TRUE(RunProducer(jpeg, 0, false, "small").returned);
}

}  // namespace
