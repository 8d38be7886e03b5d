#include "worker_requests.h"

#include <ctime>

#include "platform/framework/host_log.h"
#include "platform/server/request_limits.h"
#include "platform/server/request_path.h"
#include "platform/server/routed_request.h"
#include "platform/webfm/user_identity.h"

namespace srv {
namespace {

// The code a module answers a link it cannot admit with (403).
constexpr int kCodeLinkRefused = 407;

// The largest routed request: the request within its limits, and its
// admission.
size_t MaxRoutedBytes(const RequestLimits& limits) {
    return static_cast<size_t>(limits.maxRequestLineBytes + limits.maxHeaderBytes + limits.maxBodyBytes) + 65536;
}

}  // namespace

bool WorkerRequests::Exhausted() {
    return CpuBudgetSpent(cfg::CurrentConfig().limits);
}

bool WorkerRequests::Contain() {
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    if (!m_contained) {
        std::string error;
        if (!ApplyWorkerLimits(limits, error)) {
            fw::LogLine("cannot contain the request: " + error);
            return false;  // the supervisor answers for this worker
        }
        m_contained = true;
    }
    RenewCpuBudget(limits);
    return true;
}

// Once, at the worker's first request: a worker without a link becomes the
// service account in its sandbox; an owner's keeps its owner's record
// (retired when the user database changes it).
bool WorkerRequests::Confine(const std::string& owner) {
    if (m_confined) {
        return true;
    }
    if (owner.empty()) {
        std::string error;
        if (!EnterSandbox(m_state.account, SandboxKind::Anonymous, error)) {
            fw::LogLine("cannot confine a worker without a link: " + error);
            return false;
        }
    } else {
        wfm::KeepFoundUsers();
    }
    m_confined = true;
    return true;
}

RequestHandler::Outcome WorkerRequests::Answer(fw::UniqueFd connection, const fw::Reply& reply, bool head, bool keepAlive,
                               WorkerChannel& channel) {
    std::string bytes = SerializeHttpReply(reply, head, keepAlive);
    channel.Sending(reply.status);
    bool written = WriteAll(connection.Get(), bytes, m_state.writeTimeoutMs);
    Outcome outcome;
    outcome.answered = true;
    outcome.bodyBytes = head || reply.status == 304 ? 0 : reply.body.size();
    outcome.keepOpen = keepAlive && written;
    outcome.connection = std::move(connection);
    return outcome;
}

RequestHandler::Outcome WorkerRequests::Serve(fw::UniqueFd connection, fw::UniqueFd payload, const std::string& owner,
                                              WorkerChannel& channel) {
    if (!Contain() || !Confine(owner)) {
        return Outcome();
    }
    RoutedRequest routed;
    std::string error;
    if (!ReadRoutedRequest(payload.Get(), MaxRoutedBytes(m_state.limits), routed, error)) {
        fw::LogLine(error);
        return Answer(std::move(connection), fw::EnvelopeReply(fw::kCodeUnknownError), false, false, channel);
    }
    payload.Reset();
    bool head = routed.input.httpMethod == "HEAD";
    bool named = !routed.linkId.empty();
    // The link (its download flag among the rest) and its folder with the
    // grants are the store's, whatever the front sent.
    ZEDA::LinkInfo link;
    cfg::SharedFolder folder;
    if (named != !owner.empty() ||
        (named && (!m_admission.Admit(routed.linkId, routed.sessionId, static_cast<int64_t>(std::time(nullptr)), link,
                                      folder) ||
                   link.GetOwner() != owner))) {
        fw::LogLine("a request whose link the store does not admit for this worker was refused");
        return Answer(std::move(connection), fw::EnvelopeReply(kCodeLinkRefused), head, false, channel);
    }
    ServerIdentity identity = m_state.identity;
    identity.protocol = routed.version;
    fw::RequestSummary summary;
    fw::Reply reply;
    if (named) {
        sharing::AdmissionScope scope(routed.linkId, routed.sessionId, link, std::move(folder));
        reply = ServeAPIRequest(*m_state.registry, routed.input, identity, summary);
    } else {
        sharing::AdmissionScope none;
        reply = ServeAPIRequest(*m_state.registry, routed.input, identity, summary);
    }
    return Answer(std::move(connection), reply, head, routed.keepAlive, channel);
}

}  // namespace srv
