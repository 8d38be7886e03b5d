// The operator's paths, answered by a front itself: GET /healthz (200 "ok"
// when the store answers and workers can be started, 503 with the reason
// otherwise) and GET /metrics (metrics.h). Only clients whose address is
// in [server] metrics_from reach them (the address as resolved behind a
// trusted proxy); any other client, like any other path, gets what an
// unknown path gets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/host_reply.h"

namespace sharing {
class LinkStore;
}

namespace srv {

class OperatorPaths {
public:
    OperatorPaths();
    ~OperatorPaths();
    OperatorPaths(const OperatorPaths&) = delete;
    OperatorPaths& operator=(const OperatorPaths&) = delete;

    // nullopt: not an operator's path for this client; the caller goes on.
    std::optional<fw::Reply> Answer(const std::string& method, const std::string& path, const std::string& client,
                                    const std::vector<std::string>& allowed);

private:
    fw::Reply Health();
    bool StoreAnswers(std::string& reason);

    std::unique_ptr<sharing::LinkStore> m_store;
};

}  // namespace srv
