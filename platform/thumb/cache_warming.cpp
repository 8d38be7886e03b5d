#include "cache_warming.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "host/thumb_manager.h"
#include "host/webfm.h"
#include "libraries.h"
#include "platform/formats/media_formats.h"
#include "unique_fd.h"

namespace thumb {
namespace {

constexpr int kMaxJobs = 256;
constexpr int kMaxDepth = 32;

struct WarmOptions {
    std::string path;
    int jobs = 1;
    std::vector<std::string> sizes;
    std::string user;
};

int Usage(const std::string& why) {
    std::fprintf(stderr, "thumbs: %s\nusage: thumbs warm /FOLDER[/SUB] [--jobs N] [--size NAME]... [--user NAME]\n"
                         "       thumbs prune\n", why.c_str());
    return srv::kExitUsage;
}

bool ParseWarmOptions(const std::vector<std::string>& args, WarmOptions& options, std::string& why) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool hasValue = i + 1 < args.size();
        if (arg == "--jobs" && hasValue) {
            char* end = nullptr;
            long jobs = std::strtol(args[++i].c_str(), &end, 10);
            if (*end != '\0' || jobs < 1 || jobs > kMaxJobs) {
                why = "--jobs takes a number from 1 to " + std::to_string(kMaxJobs);
                return false;
            }
            options.jobs = static_cast<int>(jobs);
        } else if (arg == "--size" && hasValue) {
            options.sizes.push_back(args[++i]);
        } else if (arg == "--user" && hasValue) {
            options.user = args[++i];
        } else if (options.path.empty() && !arg.empty() && arg[0] == '/') {
            options.path = arg;
        } else {
            why = "unexpected argument '" + arg + "'";
            return false;
        }
    }
    if (options.path.empty()) {
        why = "warm needs a folder path such as /photos/2024";
        return false;
    }
    if (options.sizes.empty()) {
        options.sizes = {"small", "medium", "large", "xl"};
    }
    return true;
}

// The request paths of the served files under directory, found without
// following symbolic links; resolution checks each one again when it runs.
void CollectFiles(int directory, const std::string& requestPath, int depth, std::vector<std::string>& files) {
    if (depth > kMaxDepth) {
        return;
    }
    int listed = ::dup(directory);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (dir == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] != '.') {
            names.emplace_back(item->d_name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        std::string child = requestPath + "/" + name;
        if (S_ISDIR(status.st_mode)) {
            UniqueFd sub(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.Valid()) {
                CollectFiles(sub.Get(), child, depth + 1, files);
            }
        } else if (S_ISREG(status.st_mode) && media::FindFormat(name) != nullptr) {
            files.push_back(child);
        }
    }
}

void LimitResources(const cfg::DecoderLimits& limits) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (limits.cpuSeconds > 0) {
        rlimit cpu{static_cast<rlim_t>(limits.cpuSeconds), static_cast<rlim_t>(limits.cpuSeconds)};
        setrlimit(RLIMIT_CPU, &cpu);
    }
#ifndef ZEDA_SANITIZED
    if (limits.addressSpaceBytes > 0) {
        rlimit space{static_cast<rlim_t>(limits.addressSpaceBytes), static_cast<rlim_t>(limits.addressSpaceBytes)};
        setrlimit(RLIMIT_AS, &space);
    }
#endif
}

// One file for one owner, in a process of its own: the identity switch
// cannot be undone, and a decoder that crashes takes only this process.
[[noreturn]] void WarmOneFile(const std::string& requestPath, const std::string& owner,
                              const std::vector<std::string>& sizes) {
    LimitResources(cfg::CurrentConfig().limits);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) {
        _exit(2);
    }
    // Only root may make the owner's cache folder, so before the switch.
    PrepareOwnerFolderOf(cfg::CurrentConfig().CacheDir(), owner);
    if (WfmLibUGIDSet(0, owner.c_str()) < 0) {
        _exit(2);
    }
    std::string realPath, shareDir, sharePath, resolvedPath;
    if (WfmFullPathGet(requestPath.c_str(), realPath, shareDir, sharePath, resolvedPath, owner, "UTF-8") == 0) {
        _exit(1);
    }
    const media::FormatInfo* info = media::FindFormat(requestPath);
    bool isVideo = info != nullptr && info->kind == media::Kind::Video;
    bool allMade = true;
    // Both encodings a visitor may be sent: JPEG without an Accept header,
    // WebP for the browsers that name it, which are most of them.
    for (const char* accept : {static_cast<const char*>(nullptr), "image/webp"}) {
        if (accept != nullptr) {
            ::setenv("HTTP_ACCEPT", accept, 1);
        } else {
            ::unsetenv("HTTP_ACCEPT");
        }
        for (const std::string& size : sizes) {
            ThumbManager producer(realPath, owner, 0, isVideo);
            allMade = producer.outputThumbnail(size.c_str()) && allMade;
        }
    }
    std::fflush(stdout);
    _exit(allMade ? 0 : 1);
}

void ShowProgress(size_t done, size_t total) {
    constexpr int kWidth = 40;
    int filled = total == 0 ? kWidth : static_cast<int>(done * kWidth / total);
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), done, total);
    std::fflush(stderr);
}

struct Job {
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
};

int Warm(const WarmOptions& options) {
    const cfg::Config& config = cfg::CurrentConfig();
    std::string rest = options.path.substr(1);
    std::string folderName = rest.substr(0, rest.find('/'));
    std::string sub = rest.size() > folderName.size() ? rest.substr(folderName.size() + 1) : std::string();
    const cfg::SharedFolder* folder = config.FindFolder(folderName);
    if (folder == nullptr) {
        return Usage("no shared folder named '" + folderName + "'");
    }
    std::vector<std::string> owners;
    if (!options.user.empty()) {
        owners.push_back(options.user);
    } else {
        for (const auto& [user, access] : folder->users) {
            if (access != cfg::Access::None) {
                owners.push_back(user);
            }
        }
    }
    if (owners.empty()) {
        return Usage("folder '" + folderName + "' grants access to nobody; name one with --user");
    }
    std::string start = folder->directory + (sub.empty() ? "" : "/" + sub);
    UniqueFd top(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid()) {
        std::fprintf(stderr, "thumbs: cannot open %s: %s\n", start.c_str(), std::strerror(errno));
        return srv::kExitFailure;
    }
    std::string requestBase = "/" + folderName + (sub.empty() ? "" : "/" + sub);
    while (!requestBase.empty() && requestBase.back() == '/') {
        requestBase.pop_back();
    }
    std::vector<std::string> files;
    CollectFiles(top.Get(), requestBase, 0, files);

    // Initialised here, before any fork, so that workers start at once; no
    // image operation runs in this process.
    InitialiseLibraries();
    std::fflush(nullptr);
    bool terminal = ::isatty(STDERR_FILENO) != 0;
    size_t total = files.size() * owners.size();
    size_t done = 0, made = 0, refused = 0;
    auto timeout = std::chrono::seconds(
        (config.limits.decodeTimeoutSeconds > 0 ? config.limits.decodeTimeoutSeconds : 60) *
            static_cast<int>(options.sizes.size()) + 5);
    std::map<pid_t, Job> running;
    size_t next = 0;
    while (done < total) {
        while (running.size() < static_cast<size_t>(options.jobs) && next < total) {
            const std::string& file = files[next % files.size()];
            const std::string& owner = owners[next / files.size()];
            ++next;
            pid_t pid = ::fork();
            if (pid == 0) {
                WarmOneFile(file, owner, options.sizes);
            }
            if (pid < 0) {
                ++done;
                ++refused;
                continue;
            }
            running[pid] = Job{pid, std::chrono::steady_clock::now() + timeout};
        }
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended > 0 && running.erase(ended) == 1) {
            ++done;
            (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? made : refused) += 1;
            if (terminal) {
                ShowProgress(done, total);
            }
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        for (auto& [pid, job] : running) {
            if (now > job.deadline) {
                ::kill(pid, SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (terminal && total > 0) {
        std::fputc('\n', stderr);
    }
    std::printf("warmed %zu of %zu files (%zu refused or failed)\n", made, total, refused);
    return refused == 0 ? srv::kExitOk : srv::kExitFailure;
}

int Prune() {
    const cfg::Config& config = cfg::CurrentConfig();
    PruneSummary summary = PruneCache(config.CacheDir(), config.cache.maxBytes);
    std::printf("cache %s: %lld bytes before, %lld after, %lld entries removed\n", config.CacheDir().c_str(),
                static_cast<long long>(summary.bytesBefore), static_cast<long long>(summary.bytesAfter),
                static_cast<long long>(summary.entriesRemoved));
    return srv::kExitOk;
}

}  // namespace

int RunThumbsCommand(srv::CommandContext& context) {
    const std::vector<std::string>& args = context.args;
    if (args.empty()) {
        return Usage("warm or prune?");
    }
    if (args[0] == "prune") {
        return args.size() == 1 ? Prune() : Usage("prune takes no arguments");
    }
    if (args[0] == "warm") {
        WarmOptions options;
        std::string why;
        if (!ParseWarmOptions(args, options, why)) {
            return Usage(why);
        }
        return Warm(options);
    }
    return Usage("unknown thumbs command '" + args[0] + "'");
}

}  // namespace thumb
