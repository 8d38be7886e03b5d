/*
 * Answers two fixed paths inside the calling process, so a health check or a metrics scrape needs
 * no worker. Answer settles path and client address first, then the method, and only then builds a
 * reply. The health path queries the store before it looks at the worker counters, so a store
 * failure is the one reported when both are bad. The store handle is the only state kept from call
 * to call.
 */
#include "health.h"

#include <algorithm>
#include <cstring>

#include "platform/common/server_counters.h"
#include "platform/config/config.h"
#include "platform/framework/host_log.h"
#include "platform/server/client_address.h"
#include "platform/server/metrics.h"
#include "platform/sharing/link_store.h"

namespace srv {
namespace {

fw::Reply PlainReply(int status, std::string body, const char* type = "text/plain; charset=utf-8") {
    fw::Reply reply;
    reply.status = status;
    reply.reason = fw::ReasonPhrase(status);
    reply.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    reply.body = std::move(body);
    return reply;
}

// Both sides are put in canonical form, so two spellings of one address match. A client with no
// canonical form is refused first, or it would equal a list entry that has none either. An empty
// list admits nobody.
bool Allowed(const std::string& client, const std::vector<std::string>& allowed) {
    const std::string canonical = CanonicalAddress(client);
    return !canonical.empty() && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& address) {
               return CanonicalAddress(address) == canonical;
           });
}

}  // namespace

OperatorPaths::OperatorPaths() = default;
OperatorPaths::~OperatorPaths() = default;

std::optional<fw::Reply> OperatorPaths::Answer(const std::string& method, const std::string& path,
                                               const std::string& client, const std::vector<std::string>& allowed) {
    if ((path != "/healthz" && path != "/metrics") || !Allowed(client, allowed)) {
        return std::nullopt;
    }
    // Tested after the address: a POST to /metrics from a client not listed yields nullopt, not a
    // 405 that would reveal the path.
    if (method != "GET" && method != "HEAD") {
        fw::Reply refused = fw::StatusReply(405);
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    if (path == "/healthz") {
        return Health();
    }
    const common::ServerCounters* counters = common::InstalledServerCounters();
    if (counters == nullptr) {
        return PlainReply(503, "no counters in this process\n");
    }
    return PlainReply(200, MetricsText(*counters), kMetricsContentType);
}

fw::Reply OperatorPaths::Health() {
    std::string reason;
    if (!StoreAnswers(reason)) {
        return PlainReply(503, "store: " + reason + "\n");
    }
    const common::ServerCounters* counters = common::InstalledServerCounters();
    // Without counters this counts as 0, and health rests on the store alone.
    int startErrno = counters != nullptr ? counters->workerStartErrno.load(std::memory_order_relaxed) : 0;
    if (startErrno != 0) {
        return PlainReply(503, std::string("workers: cannot be started: ") + std::strerror(startErrno) + "\n");
    }
    return PlainReply(200, "ok\n");
}

// The store is kept open between checks and opened again after a failure,
// so that a check costs one query and a store that came back is seen.
bool OperatorPaths::StoreAnswers(std::string& reason) {
    std::string error;
    if (!m_store) {
        m_store = sharing::LinkStore::OpenConfigured(cfg::CurrentConfig(), sharing::OpenMode::ReadOnly, error);
    }
    int64_t generation = 0;
    // The generation itself is unused; only the query's success matters.
    if (m_store && m_store->FoldersGeneration(generation, error)) {
        return true;
    }
    m_store.reset();
    reason = fw::LogSafe(error.empty() ? "cannot be opened" : error, 200, true);
    return false;
}

}  // namespace srv
