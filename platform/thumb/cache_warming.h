// Warming the thumbnail cache: the thumbnails of every served file under a
// shared folder, made ahead of the visitors for each user the folder grants
// access to (or the one named), as that user, so that the first visits cost
// a file read. Each file is made in a process of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace thumb {

struct WarmPlan {
    enum class Outcome { Ready, NoSuchFolder, NobodyToWarmFor, CannotOpen };
    Outcome outcome = Outcome::Ready;
    std::string problem;              // one line, when not Ready
    std::vector<std::string> files;   // request paths, /FOLDER/..., in name order
    std::vector<std::string> owners;  // the users to make them for
};

// What warming path (/FOLDER[/SUB]) for user (empty: each user the folder
// grants access to) would make, by the installed configuration's folders.
// Reaches path through no link that leaves the folder, as each file's
// resolution will, and reads the tree below it without following symbolic
// links; writes nothing.
WarmPlan PlanWarming(const std::string& path, const std::string& user);

struct WarmSummary {
    size_t total = 0;  // files times owners
    size_t made = 0;
    std::map<std::string, size_t> refusals;  // count by reason
};

// Called after each file ends: done of total.
using WarmProgress = std::function<void(size_t done, size_t total)>;

// Why a file's warming process that ended with status (as waitpid gives
// it; timedOut when it was killed at its deadline) did not make its
// thumbnails, as the summary counts it.
std::string WarmFailureReason(int status, bool timedOut);

// Makes the plan's thumbnails in each of sizes (names BoxForSizeName knows),
// JPEG and WebP, up to jobs at a time. Forks, so call it from a process that
// runs no image operation and holds no thread.
WarmSummary WarmThumbnails(const WarmPlan& plan, const std::vector<std::string>& sizes, int jobs,
                           const WarmProgress& progress);

}  // namespace thumb
