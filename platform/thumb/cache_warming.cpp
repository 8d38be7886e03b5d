#include "cache_warming.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "host/webfm.h"
#include "libraries.h"
#include "platform/common/dir_stream.h"
#include "platform/common/log.h"
#include "platform/common/log_text.h"
#include "platform/config/config.h"
#include "platform/formats/media_formats.h"
#include "platform/webfm/path_resolver.h"
#include "platform/webfm/wfm_error.h"
#include "result.h"
#include "thumbnail_output.h"
#include "unique_fd.h"

namespace thumb {
namespace {

constexpr int kMaxDepth = 32;

// How a warming process ends, besides 0 when every thumbnail was made.
constexpr int kExitPathRefused = 1;
constexpr int kExitCannotBecomeOwner = 2;
constexpr int kExitRemembered = 3;  // refused on an earlier try, within cache.failure_ttl_s
constexpr int kExitLimitsRefused = 4;
// Made, but the cache did not keep it: the next visitor pays the decoding.
constexpr int kExitNotCached = 5;
constexpr int kExitRefusedBase = 16;  // plus the Refusal of the first thumbnail not made
constexpr int kRefusalCount = static_cast<int>(Refusal::Internal) + 1;

// The request paths of the served files under directory, found without
// following symbolic links; resolution checks each one again when it runs.
void CollectFiles(int directory, const std::string& requestPath, int depth, std::vector<std::string>& files) {
    if (depth > kMaxDepth) {
        return;
    }
    std::vector<std::string> names;
    common::DirStream dir = common::DirStream::Of(directory);
    while (const dirent* item = dir.Next()) {
        if (item->d_name[0] != '.') {
            names.emplace_back(item->d_name);
        }
    }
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

// Both encodings a visitor may be sent: JPEG without an Accept header,
// WebP for the browsers that name it, which are most of them.
constexpr const char* kWarmedAccepts[] = {nullptr, "image/webp"};

// One file for one owner, in a process of its own: the identity switch
// cannot be undone, and a decoder that crashes takes only this process.
[[noreturn]] void WarmOneFile(const std::string& requestPath, const std::string& owner,
                              const std::vector<std::string>& sizes) {
    std::string error;
    if (!common::LimitProcess(cfg::CurrentConfig().limits.ForProcess(), error)) {
        common::Log(LOG_ERR, "thumbs warm: " + common::LogText(requestPath) + ": " + error);
        _exit(kExitLimitsRefused);
    }
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) {
        _exit(kExitCannotBecomeOwner);
    }
    // Only root may make the owner's cache folder, so before the switch.
    PrepareOwnerFolderOf(cfg::CurrentConfig().CacheDir(), owner);
    if (WfmLibUGIDSet(0, owner.c_str()) < 0) {
        _exit(kExitCannotBecomeOwner);
    }
    std::string realPath, shareDir, sharePath, resolvedPath;
    if (WfmFullPathGet(requestPath.c_str(), realPath, shareDir, sharePath, resolvedPath, owner, "UTF-8") == 0) {
        _exit(kExitPathRefused);
    }
    const media::FormatInfo* info = media::FindFormat(requestPath);
    bool isVideo = info != nullptr && info->kind == media::Kind::Video;
    int status = 0;
    for (const char* accept : kWarmedAccepts) {
        if (accept != nullptr) {
            ::setenv("HTTP_ACCEPT", accept, 1);
        } else {
            ::unsetenv("HTTP_ACCEPT");
        }
        for (const std::string& size : sizes) {
            ThumbnailOutcome outcome = WriteThumbnail(realPath, owner, 0, isVideo, size.c_str());
            if (!outcome.written && status == 0) {
                status = outcome.remembered ? kExitRemembered : kExitRefusedBase + static_cast<int>(outcome.refusal);
            } else if (!outcome.cached && status == 0) {
                status = kExitNotCached;
            }
        }
    }
    std::fflush(stdout);
    _exit(status);
}

struct Job {
    std::chrono::steady_clock::time_point deadline;
    bool killed = false;
};

}  // namespace

std::string WarmFailureReason(int status, bool timedOut) {
    if (timedOut) {
        return "timed out";
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGXCPU ? "ran out of CPU time (limits.cpu_s)"
                                           : std::string("crashed (") + strsignal(WTERMSIG(status)) + ")";
    }
    switch (WEXITSTATUS(status)) {
        case kExitPathRefused:
            return "not readable by the user, or out of the folder";
        case kExitCannotBecomeOwner:
            return "could not take on the user's identity";
        case kExitRemembered:
            return "refused on an earlier try (remembered for cache.failure_ttl_s)";
        case kExitLimitsRefused:
            return "could not set the decoding limits ([limits])";
        case kExitNotCached:
            return "made but not cached (the disk is below cache.min_free, or the user's cache folder is unusable)";
        default:
            break;
    }
    const int refusal = WEXITSTATUS(status) - kExitRefusedBase;
    if (refusal >= 0 && refusal < kRefusalCount) {
        return std::string("refused: ") + RefusalName(static_cast<Refusal>(refusal));
    }
    return "failed (status " + std::to_string(WEXITSTATUS(status)) + ")";
}

WarmPlan PlanWarming(const std::string& path, const std::string& user) {
    WarmPlan plan;
    const cfg::Config& config = cfg::CurrentConfig();
    std::string rest = path.size() > 1 ? path.substr(1) : std::string();
    std::string folderName = rest.substr(0, rest.find('/'));
    std::string sub = rest.size() > folderName.size() ? rest.substr(folderName.size() + 1) : std::string();
    const cfg::SharedFolder* folder = config.FindFolder(folderName);
    if (folder == nullptr) {
        plan.outcome = WarmPlan::Outcome::NoSuchFolder;
        plan.problem = "no shared folder named '" + folderName + "' (see zeda-webapi folder list)";
        return plan;
    }
    if (!user.empty()) {
        plan.owners.push_back(user);
    } else {
        for (const auto& [name, access] : folder->users) {
            if (access != cfg::Access::None) {
                plan.owners.push_back(name);
            }
        }
    }
    if (plan.owners.empty()) {
        plan.outcome = WarmPlan::Outcome::NobodyToWarmFor;
        plan.problem = "folder '" + folderName + "' grants access to nobody; name one with --user";
        return plan;
    }
    std::string start = folder->directory + (sub.empty() ? "" : "/" + sub);
    // Beneath the folder as each file's resolution will be: root would
    // otherwise list, through a link that a user put in the folder or a
    // "..", a directory that none of the files can be served from.
    UniqueFd top;
    if (wfm::OpenInFolder(*folder, sub, O_RDONLY | O_DIRECTORY | O_CLOEXEC, top) != wfm::kOk) {
        plan.outcome = WarmPlan::Outcome::CannotOpen;
        const std::string why = errno == EXDEV ? "it leads out of the folder" : std::strerror(errno);
        plan.problem = "cannot open " + start + ": " + why;
        return plan;
    }
    std::string requestBase = "/" + folderName + (sub.empty() ? "" : "/" + sub);
    while (!requestBase.empty() && requestBase.back() == '/') {
        requestBase.pop_back();
    }
    CollectFiles(top.Get(), requestBase, 0, plan.files);
    return plan;
}

WarmSummary WarmThumbnails(const WarmPlan& plan, const std::vector<std::string>& sizes, int jobs,
                           const WarmProgress& progress) {
    const cfg::Config& config = cfg::CurrentConfig();
    // Initialised here, before any fork, so that workers start at once; no
    // image operation runs in this process.
    InitialiseLibraries();
    std::fflush(nullptr);
    WarmSummary summary;
    summary.total = plan.files.size() * plan.owners.size();
    size_t done = 0;
    // Each of a file's thumbnails, every size in each encoding, may take its
    // whole decoding time: a child cut short sooner would leave a file that
    // decodes slowly but well remembered as one that cannot be made.
    const int thumbnails = static_cast<int>(sizes.size() * std::size(kWarmedAccepts));
    auto timeout = std::chrono::seconds(
        (config.limits.decodeTimeoutSeconds > 0 ? config.limits.decodeTimeoutSeconds : 60) * thumbnails + 5);
    std::map<pid_t, Job> running;
    size_t next = 0;
    while (done < summary.total) {
        while (running.size() < static_cast<size_t>(std::max(jobs, 1)) && next < summary.total) {
            const std::string& file = plan.files[next % plan.files.size()];
            const std::string& owner = plan.owners[next / plan.files.size()];
            ++next;
            pid_t pid = ::fork();
            if (pid == 0) {
                WarmOneFile(file, owner, sizes);
            }
            if (pid < 0) {
                ++done;
                ++summary.refusals[std::string("could not start a process: ") + std::strerror(errno)];
                continue;
            }
            running[pid] = Job{std::chrono::steady_clock::now() + timeout};
        }
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (auto job = running.find(ended); ended > 0 && job != running.end()) {
            const bool timedOut = job->second.killed;
            running.erase(job);
            ++done;
            if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++summary.made;
            } else {
                ++summary.refusals[WarmFailureReason(status, timedOut)];
            }
            if (progress) {
                progress(done, summary.total);
            }
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        for (auto& [pid, job] : running) {
            if (now > job.deadline && !job.killed) {
                ::kill(pid, SIGKILL);
                job.killed = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return summary;
}

}  // namespace thumb
