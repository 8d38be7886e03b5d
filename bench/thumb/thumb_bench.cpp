// thumb-bench MODE REPS FILE...
//   producer  the producer's thumbnail (box 256) in this process
//   floor     the bare libjpeg-turbo decode at the DCT scale the producer's
//             shrink-on-load would pick (JPEG only; the resize and the
//             encoding of a 256-pixel JPEG cost about a millisecond)
//   peak      peak resident memory of a child process that makes one
//             thumbnail, as a request process would (REPS ignored)
//   child     the producer's thumbnail in a child forked for each run from
//             this process, which initialised the libraries and ran
//             nothing, as the server's request children are
//   hit       a whole ThumbManager reply served from a warm cache (in a
//             scratch data directory), written to /dev/null
// Prints one line per file: the name, then the median wall time in ms (or
// the peak in kB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "host/thumb_manager.h"
#include "platform/config/config.h"
#include "platform/thumb/image_thumbnail.h"
#include "platform/thumb/libraries.h"
#include "platform/thumb/video_thumbnail.h"
#include "platform/webfm/descriptor_path.h"

namespace {

constexpr int kBox = 256;

std::string BaseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

bool ProducerOnce(const std::string& path) {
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
        made = (isVideo ? thumb::MakeVideoThumbnail(file.Value(), kBox, 0, limits, deadline)
                        : thumb::MakeImageThumbnail(file.Value(), kBox, 0, limits, deadline))
                   .Ok();
    }
    close(fd);
    return made;
}

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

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
    jpeg_decompress_struct info{};
    JpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
    };
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    unsigned denominator = 8;
    while (denominator > 1 && ((info.image_width + denominator - 1) / denominator < kBox ||
                               (info.image_height + denominator - 1) / denominator < kBox)) {
        denominator /= 2;
    }
    info.scale_num = 1;
    info.scale_denom = denominator;
    jpeg_start_decompress(&info);
    std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: thumb-bench producer|child|floor|peak|hit REPS FILE...\n");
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
        } else if (mode == "child") {
            std::printf("%s\t%.2f\n", BaseName(path).c_str(), MedianMs(ChildOnce, path, reps));
        } else if (mode == "floor") {
            std::printf("%s\t%.2f\n", BaseName(path).c_str(), MedianMs(FloorOnce, path, reps));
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
