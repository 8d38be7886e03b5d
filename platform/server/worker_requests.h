// What a worker of serve does with each request the supervisor gives it:
// the routed request read, checked against the pool it was given to and,
// for a link owner's worker, admitted again against the store itself, then
// run through the web API; the reply goes back to the front.
#pragma once

#include <string>

#include "platform/framework/api_registry.h"
#include "platform/server/http_exchange.h"
#include "platform/server/module_environment.h"
#include "platform/server/request_limits.h"
#include "platform/server/sandbox.h"
#include "platform/server/share_page.h"
#include "platform/server/supervisor.h"
#include "platform/sharing/admission.h"

namespace srv {

// What serve's processes share, set up once before the first fork.
struct ServeState {
    ServiceAccount account;
    const fw::APIRegistry* registry = nullptr;
    const SharePage* sharePage = nullptr;
    ServerIdentity identity;
    RequestLimits limits;
};

// Everything a request changes in the process is put back by the request
// path itself (umask, environment, standard output, descriptors of
// resolved paths); the identity an owner's request took on stays, since the
// worker serves that owner alone.
//
// Nothing the front wrote is believed: a worker of an owner runs a request
// only when the store itself (opened read-only while the worker is still
// root, and kept open) admits its link for its session now, and the link
// is that owner's; the module then sees the store's record of the link,
// not the front's. A worker without a link runs nothing that names one.
class WorkerRequests : public RequestHandler {
public:
    explicit WorkerRequests(const ServeState& state) : m_state(state) {}

    Outcome Serve(const std::string& routed, const std::string& owner) override;
    bool Exhausted() override;
    size_t MaxRoutedBytes() const override;

private:
    bool Contain();
    bool Confine(const std::string& owner);

    const ServeState& m_state;
    sharing::LinkAdmission m_admission{sharing::Database::Mode::ReadOnly};
    CpuBudget m_cpu;
    bool m_contained = false;
    bool m_confined = false;
};

}  // namespace srv
