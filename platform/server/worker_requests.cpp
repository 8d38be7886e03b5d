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

// The largest routed request: the request within its limits, its
// parameters decoded (a pair as short as "a&" takes five bytes there, so
// no more than three times the query string and body they came from), and
// its admission.
size_t MaxRoutedBytesOf(const RequestLimits& limits) {
    return static_cast<size_t>(4 * (limits.maxRequestLineBytes + limits.maxBodyBytes) + limits.maxHeaderBytes) +
           65536;
}

}  // namespace

bool WorkerRequests::Exhausted() {
    return m_cpu.Spent(cfg::CurrentConfig().limits);
}

bool WorkerRequests::Contain() {
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    if (!m_contained) {
        if (common::Status limited = ApplyWorkerLimits(limits); !limited.Ok()) {
            fw::LogLine("cannot contain the request: " + limited.Message());
            return false;  // the supervisor answers for this worker
        }
        m_contained = true;
    }
    m_cpu.Renew(limits);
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
        if (common::Status confined = EnterSandbox(m_state.account, SandboxKind::Anonymous); !confined.Ok()) {
            fw::LogLine("cannot confine a worker without a link: " + confined.Message());
            return false;
        }
    } else {
        wfm::KeepFoundUsers();
    }
    m_confined = true;
    return true;
}

size_t WorkerRequests::MaxRoutedBytes() const {
    return MaxRoutedBytesOf(m_state.limits);
}

RequestHandler::Outcome WorkerRequests::Serve(const std::string& payload, const std::string& owner) {
    Outcome outcome;
    if (!Contain() || !Confine(owner)) {
        return outcome;
    }
    outcome.answered = true;
    RoutedRequest routed;
    if (!DecodeRoutedRequest(payload, routed)) {
        fw::LogLine("routed request: malformed");
        outcome.reply = fw::EnvelopeReply(fw::kCodeUnknownError);
        return outcome;
    }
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
        outcome.reply = fw::EnvelopeReply(kCodeLinkRefused);
        return outcome;
    }
    ServerIdentity identity = m_state.identity;
    identity.protocol = routed.version;
    // The front holds a reply until its time: this worker is free at once.
    routed.input.holdsReplies = true;
    routed.input.takesBodyFiles = true;  // the front sends it with sendfile
    fw::RequestSummary summary;
    if (named) {
        sharing::AdmissionScope scope(routed.linkId, routed.sessionId, link, std::move(folder));
        outcome.reply = ServeAPIRequest(*m_state.registry, routed.input, routed.params, identity, summary);
    } else {
        sharing::AdmissionScope none;
        outcome.reply = ServeAPIRequest(*m_state.registry, routed.input, routed.params, identity, summary);
    }
    return outcome;
}

}  // namespace srv
