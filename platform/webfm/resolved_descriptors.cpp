#include "resolved_descriptors.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace wfm {
namespace {

struct Kept {
    int fd = -1;
    ResolvedFile resolved;
};

// Process-wide by contract: the descriptors outlive the call that opened
// them and belong to the request, not to any object of the module.
struct Registry {
    std::mutex lock;
    std::vector<Kept> kept;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

void KeepResolvedDescriptor(int fd, ResolvedFile resolved) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.kept.push_back(Kept{fd, std::move(resolved)});
}

bool ResolvedInThisRequest(const std::string& requestPath, const std::string& userName) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return !requestPath.empty() && std::any_of(registry.kept.begin(), registry.kept.end(), [&](const Kept& kept) {
               return kept.resolved.requestPath == requestPath && kept.resolved.userName == userName;
           });
}

std::optional<std::string> DiskPathOfResolved(int fd) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const Kept& kept : registry.kept) {
        if (kept.fd == fd && !kept.resolved.diskPath.empty()) {
            return kept.resolved.diskPath;
        }
    }
    return std::nullopt;
}

void CloseResolvedDescriptors() {
    Registry& registry = TheRegistry();
    std::vector<Kept> kept;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        kept.swap(registry.kept);
    }
    for (const Kept& one : kept) {
        close(one.fd);
    }
}

}  // namespace wfm
