// Videos made with the ffmpeg program, read back through the FFmpeg
// libraries: the frame chosen, the display rotation, what is refused, and
// that a container never makes the producer open another file.
#include <sys/inotify.h>
#include <unistd.h>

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
    static bool SetTrackRotation(std::string& mp4) {
        size_t box = mp4.find("tkhd");
        if (box == std::string::npos || mp4[box + 4] != 0) {
            return false;
        }
        // version and flags, four 32-bit times and ids, 8 reserved, then
        // layer, group, volume and 2 reserved bytes.
        size_t matrix = box + 4 + 4 + 20 + 8 + 8;
        const int32_t values[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
        for (int i = 0; i < 9; ++i) {
            uint32_t big = htobe32(static_cast<uint32_t>(values[i]));
            std::memcpy(&mp4[matrix + 4 * i], &big, 4);
        }
        return true;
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
