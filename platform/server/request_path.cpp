#include "request_path.h"

#include "platform/framework/host_log.h"
#include "platform/sharing_host/login_api.h"
#include "platform/webfm/request_scope.h"

namespace srv {
namespace {

// Built-in APIs are registered here in the table format of modules.
bool RegisterBuiltinAPIs(fw::APIRegistry& registry, std::string& error) {
    return registry.AddTables("built-in ZEDA.FolderSharing.Login", sharing::LoginAPITable(),
                              sharing::LoginAPICheckTable(), error);
}

}  // namespace

bool IsBuiltinAPI(const std::string& api) {
    for (const APITableEntry* row = sharing::LoginAPITable(); row->apiName != nullptr; ++row) {
        if (api == row->apiName) {
            return true;
        }
    }
    return false;
}

bool IsAPIPath(const std::string& path) {
    std::string prefix = kAPIPath;
    return path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

fw::Reply ServeAPIRequest(const fw::APIRegistry& registry, const fw::RequestInput& request,
                          const fw::RequestParams& params, const ServerIdentity& server,
                          fw::RequestSummary& summary) {
    summary = fw::RequestSummary();
    if (request.httpMethod != "GET" && request.httpMethod != "HEAD" && request.httpMethod != "POST") {
        fw::Reply reply = fw::StatusReply(405);
        reply.headers.emplace_back("Allow", "GET, HEAD, POST");
        return reply;
    }
    fw::Reply reply;
    {
        ScopedEnvironment environment(BuildModuleEnvironment(request, server));
        reply = fw::HandleAPIRequest(registry, request, params, summary);
    }
    wfm::EndRequest();
    return reply;
}

common::Status LoadAPIs(const std::string& modulesDir, fw::APIRegistry& registry) {
    std::string error;
    if (!RegisterBuiltinAPIs(registry, error) || !registry.LoadModules(modulesDir, error)) {
        return common::Status::Failed(error);
    }
    return {};
}

}  // namespace srv
