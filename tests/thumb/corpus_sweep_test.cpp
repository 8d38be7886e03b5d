// Every file of the shared corpus through the producer at every size: each
// gives a whole thumbnail that fits its box, or a refusal with nothing
// written, within its time. Each file runs in a child process of its own,
// so that a crash or a hang fails the test instead of ending or stalling
// the run; the parent runs no image operation, since a child forked after
// one can hang.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/formats/media_formats.h"
#include "platform/thumb/libraries.h"
#include "platform/thumb/sizes.h"
#include "support.h"
#include "tests/fakes/fake_host.h"

namespace fake {
std::vector<SyslogLine>& MutableSyslogLines();
}  // namespace fake

namespace {

using namespace thumbtest;
namespace fs = std::filesystem;

constexpr int kDecodeSeconds = 10;
constexpr auto kPerFileLimit = std::chrono::seconds(45);

struct CorpusSet {
    const char* name;
    const char* folder;
    bool recursive = true;
};

// What the decoders said while the producer ran (decoder_messages.h): the
// syslog lines this executable captures instead of sending.
int DecoderLines() {
    int count = 0;
    for (const fake::SyslogLine& line : fake::MutableSyslogLines()) {
        count += line.text.find(": the decoders said ") != std::string::npos ? 1 : 0;
    }
    return count;
}

// Standard error, into a file for as long as the object lives.
class StderrToFile {
public:
    StderrToFile() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrToFile() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    std::string Written() {
        std::fflush(stderr);
        std::string text(static_cast<size_t>(std::ftell(m_file)), '\0');
        std::rewind(m_file);
        text.resize(std::fread(text.data(), 1, text.size(), m_file));
        return text;
    }

private:
    std::FILE* m_file;
    int m_saved;
};

// The problems of one file, empty when it behaves.
std::string SweepOne(const std::string& path) {
    const media::FormatInfo* info = media::FindFormat(path);
    bool isVideo = info != nullptr && info->kind == media::Kind::Video;
    std::string problems;
    struct Request {
        const char* size;
        int rotate;
    } requests[] = {{"small", 0}, {"medium", 0}, {"large", 0}, {"xl", 0}, {"small", 90}};
    // However much a crafted file makes a library warn, nothing reaches
    // standard error and the log gets at most one line per thumbnail.
    StderrToFile stderrFile;
    for (const Request& request : requests) {
        Reply reply = RunProducer(path, request.rotate, isVideo, request.size);
        std::string where = std::string(request.size) + "/" + std::to_string(request.rotate) + ": ";
        if (!reply.returned) {
            if (!reply.raw.empty()) {
                problems += where + "refused after writing " + std::to_string(reply.raw.size()) + " bytes; ";
            }
            continue;
        }
        if (std::string wrong = ProblemsOfThumbnailReply(reply); !wrong.empty()) {
            problems += where + wrong;
            continue;
        }
        thumb::ImagePtr image = DecodeJpeg(reply.body);
        int box = *thumb::BoxForSizeName(request.size);
        if (!image || std::max(image->Xsize, image->Ysize) > box) {
            problems += where + "does not fit its box; ";
        }
    }
    if (std::string said = stderrFile.Written(); !said.empty()) {
        problems += "wrote to standard error: " + said.substr(0, said.find('\n')) + "; ";
    }
    if (int lines = DecoderLines(); lines > static_cast<int>(std::size(requests))) {
        problems += std::to_string(lines) + " decoder lines for " + std::to_string(std::size(requests)) + " thumbnails; ";
    }
    return problems;
}

class CorpusSweep : public testing::TestWithParam<CorpusSet> {};

TEST_P(CorpusSweep, EveryFileGivesAThumbnailOrARefusalInTime) {
    std::string folder = CorpusPath(GetParam().folder);
    std::vector<std::string> files;
    auto take = [&files](const fs::directory_entry& entry) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().string());
        }
    };
    if (GetParam().recursive) {
        std::for_each(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator(), take);
    } else {
        std::for_each(fs::directory_iterator(folder), fs::directory_iterator(), take);
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << folder;

    TempDir data;
    InstallTestConfig(data.Path(), [](cfg::Config& config) { config.limits.decodeTimeoutSeconds = kDecodeSeconds; });
    thumb::EnsureLibrariesInitialised();
    for (const std::string& path : files) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            std::string problems = SweepOne(path);
            ssize_t ignored = write(report[1], problems.data(), problems.size());
            (void)ignored;
            _exit(problems.empty() ? 0 : 1);
        }
        close(report[1]);
        auto deadline = std::chrono::steady_clock::now() + kPerFileLimit;
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << path << ": no answer within " << kPerFileLimit.count() << " s";
        } else if (WIFSIGNALED(status)) {
            ADD_FAILURE() << path << ": crashed with signal " << WTERMSIG(status);
        } else if (WEXITSTATUS(status) != 0) {
            std::string problems(4096, '\0');
            ssize_t got = read(report[0], problems.data(), problems.size());
            problems.resize(got > 0 ? static_cast<size_t>(got) : 0);
            ADD_FAILURE() << path << ": " << problems;
        }
        close(report[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusSweep,
                         testing::Values(CorpusSet{"pngsuite", "pngsuite"},
                                         CorpusSet{"exif_orientation", "exif-orientation"},
                                         CorpusSet{"libvips_testsuite", "libvips-testsuite"},
                                         CorpusSet{"libjpeg_turbo", "libjpeg-turbo"},
                                         CorpusSet{"libwebp", "libwebp-test-data"},
                                         CorpusSet{"libheif_fuzzing", "libheif-fuzzing"},
                                         CorpusSet{"tiff_fuzz", "image-tiff/fuzz_images"},
                                         CorpusSet{"tiff_images", "image-tiff/images"},
                                         CorpusSet{"tiff_libtiffpic", "image-tiff/libtiffpic"},
                                         CorpusSet{"tiff_notes", "image-tiff", false},
                                         CorpusSet{"gif", "image-gif"}),
                         [](const testing::TestParamInfo<CorpusSet>& set) { return set.param.name; });

}  // namespace
