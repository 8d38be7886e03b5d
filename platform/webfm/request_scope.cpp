/*
 * Keeps the path that bounds the current request in one mutex-guarded, process-wide slot, which
 * SetRequestRoot fills and EndRequest empties after closing the descriptors that resolution handed
 * out.
 */
#include "request_scope.h"

#include <mutex>

#include "resolved_descriptors.h"

namespace wfm {
namespace {

// Process-wide by contract, as the identity that the request takes on.
struct RootState {
    std::mutex lock;
    std::optional<std::string> root;
};

RootState& TheRoot() {
    static RootState state;
    return state;
}

}  // namespace

void SetRequestRoot(const std::string& linkPath) {
    RootState& state = TheRoot();
    std::lock_guard<std::mutex> guard(state.lock);
    state.root = linkPath;
}

std::optional<std::string> RequestRoot() {
    RootState& state = TheRoot();
    std::lock_guard<std::mutex> guard(state.lock);
    // Returns a copy, so the caller's value stays valid once the lock is released.
    return state.root;
}

void EndRequest() {
    CloseResolvedDescriptors();
    RootState& state = TheRoot();
    std::lock_guard<std::mutex> guard(state.lock);
    state.root.reset();
}

}  // namespace wfm
