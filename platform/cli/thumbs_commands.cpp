#include "platform/cli/thumbs_commands.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cli/progress_report.h"
#include "platform/common/unique_fd.h"
#include "platform/config/config.h"
#include "platform/sharing/store_access.h"
#include "platform/thumb/cache.h"
#include "platform/thumb/cache_warming.h"

namespace cli {
namespace {

constexpr int kMaxJobs = 256;

// The sizes warmed unless --size says otherwise: the share page's grid asks
// for small, and for medium on screens of two pixels a point.
const std::vector<std::string> kDefaultSizes = {"small", "medium"};
const std::vector<std::string> kSizeNames = {"small", "medium", "large", "xl"};

struct WarmOptions {
    std::string path;
    int jobs = DefaultJobs();
    std::vector<std::string> sizes;
    std::string user;
    bool dryRun = false;

    static int DefaultJobs() {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxJobs));
    }
};

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

int Refusal(const Streams& io, const thumb::WarmPlan& plan) {
    Refuse(io, "thumbs warm") << plan.problem << "\n";
    return plan.outcome == thumb::WarmPlan::Outcome::CannotOpen ? kExitFailure : kExitUsage;
}

void PrintSummary(const thumb::WarmSummary& summary, double seconds, const Streams& io) {
    char elapsed[32];
    std::snprintf(elapsed, sizeof(elapsed), "%.1f", seconds);
    io.out << "warmed " << summary.made << " of " << summary.total << " files in " << elapsed << " s";
    if (summary.made < summary.total) {
        io.out << " (" << summary.total - summary.made << " not made)";
    }
    io.out << "\n";
    for (const auto& [reason, count] : summary.refusals) {
        io.out << "  " << count << " " << reason << "\n";
    }
}

int Warm(const WarmOptions& options, const Streams& io) {
    if (!options.user.empty() && getpwnam(options.user.c_str()) == nullptr) {
        Refuse(io, "thumbs warm") << "no such user '" << options.user << "'\n";
        return kExitFailure;
    }
    std::string error;
    if (!sharing::OpenStoreToRead(error)) {
        Refuse(io, "thumbs warm") << error << "\n";
        return kExitFailure;
    }
    thumb::WarmPlan plan = thumb::PlanWarming(options.path, options.user);
    if (plan.outcome != thumb::WarmPlan::Outcome::Ready) {
        return Refusal(io, plan);
    }
    const std::vector<std::string>& sizes = options.sizes.empty() ? kDefaultSizes : options.sizes;
    if (options.dryRun) {
        for (const std::string& file : plan.files) {
            io.out << file << "\n";
        }
        io.out << "would warm " << plan.files.size() << " files for " << Joined(plan.owners) << " in "
               << Joined(sizes) << ", JPEG and WebP, " << options.jobs << " at a time\n";
        return kExitOk;
    }
    ProgressReport report("thumbs warm", io.err, &io.err == &std::cerr && isatty(STDERR_FILENO) != 0);
    const auto started = std::chrono::steady_clock::now();
    thumb::WarmSummary summary = thumb::WarmThumbnails(
        plan, sizes, options.jobs, [&report](size_t done, size_t total) { report.Update(done, total); });
    report.Finish();
    PrintSummary(summary, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), io);
    return summary.made == summary.total ? kExitOk : kExitFailure;
}

int Prune(const Streams& io) {
    const cfg::Config& config = cfg::CurrentConfig();
    // A cache that is not there yet has nothing to trim; one that cannot be
    // read would be reported as empty and trimmed.
    if (::access(config.CacheDir().c_str(), F_OK) == 0) {
        common::UniqueFd root(::open(config.CacheDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.Valid()) {
            Refuse(io, "thumbs prune") << "cannot read the cache " << config.CacheDir() << ": " << std::strerror(errno)
                                       << "\n";
            return kExitFailure;
        }
    }
    thumb::PruneSummary summary = thumb::PruneCache(config.CacheDir(), config.cache.maxBytes);
    io.out << "cache " << config.CacheDir() << ": " << summary.bytesBefore << " bytes before, " << summary.bytesAfter
           << " after, " << summary.entriesRemoved << " entries removed\n";
    return kExitOk;
}

CLI::Validator RequestPathCheck() {
    return CLI::Validator(
        [](std::string& path) {
            return path.size() > 1 && path[0] == '/' && path[1] != '/'
                       ? std::string()
                       : "'" + path + "' is not a path /FOLDER[/SUB] of a shared folder";
        },
        "/FOLDER[/SUB]");
}

}  // namespace

void DeclareThumbsCommands(CLI::App& root, CommandSet& commands) {
    CLI::App* thumbs = root.add_subcommand("thumbs", "the thumbnail cache");
    thumbs->require_subcommand(1);

    auto options = std::make_shared<WarmOptions>();
    CLI::App* warm = thumbs->add_subcommand(
        "warm", "make the thumbnails of a folder ahead of the visitors, as each user it is shared with");
    warm->add_option("PATH", options->path, "the shared folder, or a folder in one")
        ->required()
        ->check(RequestPathCheck());
    // Said in words: the manual page is written on the build machine, whose
    // count of cores is not the reader's.
    warm->add_option("--jobs", options->jobs, "files made at once")
        ->default_str("one per core")
        ->check(CLI::Range(1, kMaxJobs));
    warm->add_option("--size", options->sizes, "a size to make (repeatable)")
        ->default_str(Joined(kDefaultSizes))
        ->check(CLI::IsMember(kSizeNames));
    warm->add_option("--user", options->user, "only for this user")->default_str("each user the folder grants");
    warm->add_flag("--dry-run", options->dryRun, "list what would be made; make nothing");
    commands.Add(warm, "thumbs warm", {}, [options](const Streams& io) { return Warm(*options, io); });

    CLI::App* prune =
        thumbs->add_subcommand("prune", "trim the whole cache to cache.max_bytes, least recently used first");
    commands.Add(prune, "thumbs prune", {}, Prune);
}

}  // namespace cli
