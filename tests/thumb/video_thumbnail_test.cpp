// Videos made with the ffmpeg program, read back through the FFmpeg
// libraries: the frame chosen, the display rotation, what is refused, and
// that a container never makes the producer open another file.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/thumb/video_thumbnail.h"
#include "support.h"

namespace {

using namespace thumbtest;

constexpr std::array<int, 3> kRed{255, 0, 0};
constexpr std::array<int, 3> kGreen{0, 128, 0};
constexpr std::array<int, 3> kBlue{0, 0, 255};

class VideoThumbnails : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_files = new TempDir();
        // Black for the first 0.3 s, then green: a tenth into 5 s lands on
        // green, with a keyframe every 0.2 s to seek to.
        MakeVideo("opening.mp4",
                  "-f lavfi -i color=c=green:s=320x240:r=25:d=5 "
                  "-vf \"drawbox=c=black:t=fill:enable='lt(t,0.3)'\" -c:v libx264 -g 5 -pix_fmt yuv420p");
        // Red only in its first frames: a short clip gives its first frame.
        MakeVideo("short.mp4",
                  "-f lavfi -i color=c=red:s=320x240:r=25:d=0.8 "
                  "-vf \"drawbox=c=blue:t=fill:enable='gte(t,0.2)'\" -c:v libx264 -pix_fmt yuv420p");
        MakeVideo("halves.mp4",
                  "-f lavfi -i color=c=red:s=320x240:r=25:d=1 -vf \"drawbox=x=160:y=0:w=160:h=240:c=blue:t=fill\" "
                  "-c:v libx264 -pix_fmt yuv420p");
        MakeVideo("hevc.mkv", "-f lavfi -i color=c=blue:s=320x240:r=25:d=1 -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p");
        MakeVideo("vp9.webm", "-f lavfi -i color=c=blue:s=320x240:r=25:d=1 -c:v libvpx-vp9 -b:v 200k");
        MakeVideo("ffv1.mkv", "-f lavfi -i color=c=blue:s=320x240:r=25:d=1 -c:v ffv1");
        MakeVideo("audio.mp4", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac");
        // One frame each, for frames of the tests' own making.
        MakeVideo("mjpeg-small.mov", "-f lavfi -i color=c=black:s=320x240:r=25:d=0.04 -frames:v 1 -c:v mjpeg");
        MakeVideo("mjpeg-large.mov", "-f lavfi -i color=c=black:s=8192x4320:r=25:d=0.04 -frames:v 1 -c:v mjpeg");
        MakeVideo("quadrant.mp4",
                  "-f lavfi -i color=c=blue:s=320x240:r=25:d=1 -vf \"drawbox=x=0:y=0:w=160:h=120:c=red:t=fill\" "
                  "-c:v libx264 -pix_fmt yuv420p");
        std::string rotated = ReadFileBytes(s_files->Path() + "/halves.mp4");
        ASSERT_TRUE(SetTrackRotation(rotated));
        s_files->Write("rotated.mp4", rotated);
    }
    static void TearDownTestSuite() {
        delete s_files;
        s_files = nullptr;
    }

    static void MakeVideo(const std::string& name, const std::string& arguments) {
        std::string command = std::string(FFMPEG_PROGRAM) + " -nostdin -hide_banner -loglevel error -y " + arguments +
                              " " + s_files->Path() + "/" + name;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Writes the track header matrix of a phone held upright: the stored
    // landscape frames are shown turned a quarter clockwise.
    static bool SetTrackRotation(std::string& mp4) { return SetTrackMatrix(mp4, 0, 1, -1, 0); }
    // The track's matrix, its a, b, c and d of -1, 0 or 1.
    static bool SetTrackMatrix(std::string& mp4, int a, int b, int c, int d) {
        size_t box = mp4.find("tkhd");
        if (box == std::string::npos || mp4[box + 4] != 0) {
            return false;
        }
        // version and flags, four 32-bit times and ids, 8 reserved, then
        // layer, group, volume and 2 reserved bytes.
        size_t matrix = box + 4 + 4 + 20 + 8 + 8;
        const int32_t values[9] = {a * 0x10000, b * 0x10000, 0, c * 0x10000, d * 0x10000, 0, 0, 0, 0x40000000};
        for (int i = 0; i < 9; ++i) {
            uint32_t big = htobe32(static_cast<uint32_t>(values[i]));
            std::memcpy(&mp4[matrix + 4 * i], &big, 4);
        }
        return true;
    }

    // The movie's one frame (ffmpeg writes it in the mdat before the moov)
    // replaced by frame: the mdat and the sample's size take its length.
    static std::string WithOnlyFrame(std::string mov, const std::string& frame) {
        size_t mdat = mov.find("mdat");
        size_t stsz = mov.find("stsz");
        if (mdat < 4 || stsz == std::string::npos || stsz < mdat) {
            return {};
        }
        uint32_t oldLength = be32toh(Word(mov, mdat - 4)) - 8;
        std::string moov = mov.substr(mdat + 4 + oldLength);
        size_t sizes = stsz - (mdat + 4 + oldLength);
        bool constant = Word(moov, sizes + 8) != 0;
        PutWord(moov, sizes + (constant ? 8 : 16), static_cast<uint32_t>(frame.size()));
        std::string out = mov.substr(0, mdat - 4);
        std::string length(4, '\0');
        PutWord(length, 0, static_cast<uint32_t>(frame.size() + 8));
        return out + length + "mdat" + frame + moov;
    }
    static uint32_t Word(const std::string& bytes, size_t at) {
        uint32_t word = 0;
        std::memcpy(&word, &bytes[at], 4);
        return word;
    }
    static void PutWord(std::string& bytes, size_t at, uint32_t value) {
        uint32_t big = htobe32(value);
        std::memcpy(&bytes[at], &big, 4);
    }

    // A grey progressive JPEG whose every block is skipped by end-of-band
    // runs, in as many identical AC scans as asked: a few bytes per scan.
    // inTables: each scan within the length of a quantisation table segment
    // that holds one table and then the scan, which FFmpeg looks through for
    // markers once it has read the table.
    static std::string ManyScanJpeg(int width, int height, int scans, bool inTables = false) {
        auto segment = [](unsigned char marker, const std::string& payload) {
            std::string out = {'\xFF', static_cast<char>(marker), static_cast<char>((payload.size() + 2) >> 8),
                               static_cast<char>((payload.size() + 2) & 0xFF)};
            return out + payload;
        };
        const size_t blocks = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>((height + 7) / 8);
        std::string out = "\xFF\xD8";
        out += segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
        out += segment(0xC2, std::string{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                                         static_cast<char>(width >> 8), static_cast<char>(width & 0xFF), 1, 1, 0x11, 0});
        // Each table one code, "0": DC difference 0, and a run of 2^14 + 14 bits.
        std::string oneCode = std::string(1, '\1') + std::string(15, '\0');
        out += segment(0xC4, std::string(1, '\x00') + oneCode + std::string(1, '\x00'));
        out += segment(0xC4, std::string(1, '\x10') + oneCode + std::string(1, '\xE0'));
        out += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) + std::string((blocks + 7) / 8, '\0');
        // Runs of 32767 blocks: "0" and fourteen ones, fifteen bits a run.
        std::string bits;
        for (size_t left = blocks; left > 0; left -= std::min<size_t>(left, 32767)) {
            bits += "0" + std::string(14, '1');
        }
        bits.append((8 - bits.size() % 8) % 8, '1');
        std::string runs;
        for (size_t i = 0; i < bits.size(); i += 8) {
            runs.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
            if (runs.back() == '\xFF') {
                runs.push_back('\0');
            }
        }
        std::string scan = segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6)) + runs;
        if (inTables) {
            scan = segment(0xDB, std::string(1, '\0') + std::string(64, '\1') + scan);
        }
        for (int i = 0; i < scans; ++i) {
            out += scan;
        }
        return out + "\xFF\xD9";
    }

    void SetUp() override { InstallTestConfig(m_data.Path()); }

    static std::string Path(const std::string& name) { return s_files->Path() + "/" + name; }

    thumb::Result<std::string> Make(const std::string& path) {
        OpenedFile opened(path);
        thumb::Result<thumb::InputFile> file =
            thumb::OpenInputFile(opened.DescriptorPath(), true, cfg::CurrentConfig().limits);
        if (!file.Ok()) {
            return file.Error();
        }
        return thumb::MakeVideoThumbnail(file.Value(), 256, 0, cfg::CurrentConfig().limits,
                                         thumb::Deadline::After(20));
    }

    static TempDir* s_files;
    TempDir m_data;
};

TempDir* VideoThumbnails::s_files = nullptr;

TEST_F(VideoThumbnails, FrameNearATenthOfTheDuration) {
    Reply reply = RunProducer(Path("opening.mp4"), 0, true, "small");
    ASSERT_TRUE(reply.returned);
    EXPECT_EQ(ProblemsOfThumbnailReply(reply), "");
    thumb::ImagePtr image = DecodeJpeg(reply.body);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Xsize, 256);
    EXPECT_EQ(image->Ysize, 192);
    EXPECT_TRUE(Near(MeanColour(image.get(), 0.1, 0.1, 0.8, 0.8), kGreen));
}

TEST_F(VideoThumbnails, ShortClipGivesItsFirstFrame) {
    Reply reply = RunProducer(Path("short.mp4"), 0, true, "small");
    ASSERT_TRUE(reply.returned);
    thumb::ImagePtr image = DecodeJpeg(reply.body);
    ASSERT_TRUE(image);
    EXPECT_TRUE(Near(MeanColour(image.get(), 0.1, 0.1, 0.8, 0.8), kRed));
}

// Red was stored on the left; shown a quarter turn clockwise it is on top,
// and the request's rotation comes on top of that.
TEST_F(VideoThumbnails, DisplayRotationThenTheRequestedOne) {
    struct Case {
        const char* file;
        int rotate;
        bool portrait;
        double left, top, width, height;  // where red must be
    } cases[] = {
        {"halves.mp4", 0, false, 0.05, 0.1, 0.35, 0.8},
        {"rotated.mp4", 0, true, 0.1, 0.05, 0.8, 0.35},
        {"rotated.mp4", 90, false, 0.6, 0.1, 0.35, 0.8},
        {"rotated.mp4", -90, false, 0.05, 0.1, 0.35, 0.8},
    };
    for (const Case& c : cases) {
        Reply reply = RunProducer(Path(c.file), c.rotate, true, "small");
        ASSERT_TRUE(reply.returned) << c.file;
        thumb::ImagePtr image = DecodeJpeg(reply.body);
        ASSERT_TRUE(image);
        SCOPED_TRACE(std::string(c.file) + " rotate " + std::to_string(c.rotate));
        EXPECT_EQ(image->Xsize < image->Ysize, c.portrait);
        EXPECT_EQ(std::max(image->Xsize, image->Ysize), 256);
        EXPECT_TRUE(Near(MeanColour(image.get(), c.left, c.top, c.width, c.height), kRed));
    }
}

// Every turn and mirror a track's matrix can ask for, on a frame red in its
// top left quarter alone: a mirror is shown mirrored, not turned.
TEST_F(VideoThumbnails, TheTracksMatrixTurnsAndMirrors) {
    struct Case {
        const char* what;
        int a, b, c, d;
        bool portrait;
        bool right, bottom;  // where red must be
    } cases[] = {
        {"as stored", 1, 0, 0, 1, false, false, false},
        {"mirrored left to right", -1, 0, 0, 1, false, true, false},
        {"mirrored top to bottom", 1, 0, 0, -1, false, false, true},
        {"half a turn", -1, 0, 0, -1, false, true, true},
        {"a quarter turn clockwise", 0, 1, -1, 0, true, true, false},
        {"a quarter turn counter-clockwise", 0, -1, 1, 0, true, false, true},
        {"transposed", 0, 1, 1, 0, true, false, false},
        {"transposed the other way", 0, -1, -1, 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string video = ReadFileBytes(s_files->Path() + "/quadrant.mp4");
        ASSERT_TRUE(SetTrackMatrix(video, c.a, c.b, c.c, c.d));
        Reply reply = RunProducer(s_files->Write("matrix.mp4", video), 0, true, "small");
        ASSERT_TRUE(reply.returned);
        thumb::ImagePtr image = DecodeJpeg(reply.body);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->Xsize < image->Ysize, c.portrait);
        EXPECT_TRUE(Near(MeanColour(image.get(), c.right ? 0.6 : 0.1, c.bottom ? 0.6 : 0.1, 0.3, 0.3), kRed));
        EXPECT_TRUE(Near(MeanColour(image.get(), c.right ? 0.1 : 0.6, c.bottom ? 0.1 : 0.6, 0.3, 0.3), kBlue));
    }
}

TEST_F(VideoThumbnails, MatroskaAndWebM) {
    for (const char* name : {"hevc.mkv", "vp9.webm"}) {
        Reply reply = RunProducer(Path(name), 0, true, "medium");
        ASSERT_TRUE(reply.returned) << name;
        EXPECT_EQ(ProblemsOfThumbnailReply(reply), "") << name;
        thumb::ImagePtr image = DecodeJpeg(reply.body);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->Xsize, 320) << name;  // never enlarged
        EXPECT_TRUE(Near(MeanColour(image.get(), 0.1, 0.1, 0.8, 0.8), kBlue)) << name;
    }
}

TEST_F(VideoThumbnails, RefusedVideos) {
    struct Case {
        const char* file;
        thumb::Refusal refusal;
    } cases[] = {
        {"audio.mp4", thumb::Refusal::NoVideoStream},
        {"ffv1.mkv", thumb::Refusal::CodecNotAllowed},
    };
    for (const Case& c : cases) {
        thumb::Result<std::string> made = Make(Path(c.file));
        ASSERT_FALSE(made.Ok()) << c.file;
        EXPECT_EQ(made.Error().refusal, c.refusal) << c.file << ": " << made.Error().detail;
        EXPECT_FALSE(RunProducer(Path(c.file), 0, true, "small").returned) << c.file;
    }
    InstallTestConfig(m_data.Path(), [](cfg::Config& config) { config.limits.maxVideoPixels = 320 * 240 - 1; });
    EXPECT_EQ(Make(Path("halves.mp4")).Error().refusal, thumb::Refusal::TooManyPixels);
}

// FFmpeg decodes all the scans of a progressive frame in one call, out of
// the deadline's reach: a frame of thousands of scans of a few bytes is
// passed over rather than decoded, while a progressive frame as an encoder
// writes it is shown.
TEST_F(VideoThumbnails, ProgressiveMotionJpegFrames) {
    std::string small = ReadFileBytes(Path("mjpeg-small.mov"));
    std::string progressive = WithOnlyFrame(small, TwoColourJpeg(320, 240, kRed, kRed, 0, true));
    ASSERT_FALSE(progressive.empty());
    s_files->Write("progressive.mov", progressive);
    Reply reply = RunProducer(Path("progressive.mov"), 0, true, "small");
    ASSERT_TRUE(reply.returned);
    thumb::ImagePtr image = DecodeJpeg(reply.body);
    ASSERT_TRUE(image);
    EXPECT_TRUE(Near(MeanColour(image.get(), 0.1, 0.1, 0.8, 0.8), kRed));

    // About three seconds of decoding before the frames were counted.
    std::string scans = WithOnlyFrame(ReadFileBytes(Path("mjpeg-large.mov")), ManyScanJpeg(8192, 4320, 5000));
    ASSERT_FALSE(scans.empty());
    s_files->Write("scans.mov", scans);
    OpenedFile opened(Path("scans.mov"));
    thumb::Result<thumb::InputFile> file =
        thumb::OpenInputFile(opened.DescriptorPath(), true, cfg::CurrentConfig().limits);
    ASSERT_TRUE(file.Ok());
    auto start = std::chrono::steady_clock::now();
    thumb::Result<std::string> made =
        thumb::MakeVideoThumbnail(file.Value(), 256, 0, cfg::CurrentConfig().limits, thumb::Deadline::After(1));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(made.Ok());
    EXPECT_EQ(made.Error().refusal, thumb::Refusal::Undecodable);
    EXPECT_LT(seconds, 1.0) << "past the deadline";

    // The same scans each within a table's segment are counted too.
    std::string hidden = WithOnlyFrame(ReadFileBytes(Path("mjpeg-large.mov")), ManyScanJpeg(8192, 4320, 5000, true));
    ASSERT_FALSE(hidden.empty());
    s_files->Write("hidden-scans.mov", hidden);
    OpenedFile openedHidden(Path("hidden-scans.mov"));
    file = thumb::OpenInputFile(openedHidden.DescriptorPath(), true, cfg::CurrentConfig().limits);
    ASSERT_TRUE(file.Ok());
    start = std::chrono::steady_clock::now();
    made = thumb::MakeVideoThumbnail(file.Value(), 256, 0, cfg::CurrentConfig().limits, thumb::Deadline::After(1));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(made.Ok());
    EXPECT_EQ(made.Error().refusal, thumb::Refusal::Undecodable);
    EXPECT_LT(seconds, 1.0) << "past the deadline";
}

// A playlist or concat script saved under a video's name names a file
// beside it. Neither the signature test nor, past it, the demuxer may lead
// to that file being opened.
TEST_F(VideoThumbnails, PlaylistsNamedAsVideosOpenNothingElse) {
    TempDir place;
    std::string secret = place.Copy(Path("halves.mp4"), "other/private.ts");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + secret +
                      "\n#EXTINF:10.0,\n../other/private.ts\n#EXT-X-ENDLIST\n";
    std::string concat = "ffconcat version 1.0\nfile '" + secret + "'\nfile '../other/private.ts'\n";
    for (const auto& [name, text] : {std::pair<const char*, std::string>{"media/list.mp4", hls},
                                     {"media/list.mkv", hls},
                                     {"media/concat.mp4", concat},
                                     {"media/concat.mkv", concat}}) {
        std::string path = place.Write(name, text);
        EXPECT_FALSE(RunProducer(path, 0, true, "small").returned) << name;
        // Past the signature test, straight to the demuxer.
        OpenedFile opened(path);
        thumb::Result<thumb::InputFile> file =
            thumb::OpenInputFile(opened.DescriptorPath(), true, cfg::CurrentConfig().limits);
        ASSERT_TRUE(file.Ok()) << name;
        EXPECT_FALSE(thumb::DecodeRepresentativeFrame(file.Value(), 256, cfg::CurrentConfig().limits,
                                                      thumb::Deadline::After(20))
                         .Ok())
            << name;
    }
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof(events)), 0) << "the named file was opened";
    close(watch);
}

}  // namespace
