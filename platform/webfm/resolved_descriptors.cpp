#include "resolved_descriptors.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace wfm {
namespace {

// Process-wide by contract: the descriptors outlive the call that opened
// them and belong to the request, not to any object of the module.
struct Registry {
    std::mutex lock;
    std::vector<int> fds;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

void KeepResolvedDescriptor(int fd) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.fds.push_back(fd);
}

void CloseResolvedDescriptors() {
    Registry& registry = TheRegistry();
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        fds.swap(registry.fds);
    }
    for (int fd : fds) {
        close(fd);
    }
}

}  // namespace wfm
