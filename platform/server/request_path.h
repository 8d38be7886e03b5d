// The request path shared by serve and cgi, from a decoded HTTP request to
// the reply: routing, the module's environment, the framework's dispatch.
#pragma once

#include <string>

#include "platform/common/status.h"
#include "platform/framework/api_registry.h"
#include "platform/framework/host_reply.h"
#include "platform/framework/request_dispatch.h"
#include "platform/server/module_environment.h"

namespace srv {

// The web API answers at this path and below it.
constexpr const char* kAPIPath = "/webapi";

// True for the paths served by the web API.
bool IsAPIPath(const std::string& path);

// Answers one request: 405 for a method other than GET, HEAD and POST, else
// the framework's reply to params (request's, decoded), with the module's environment made from the request
// in place while it runs. Host resources held for the request (descriptors
// that path resolution opened) are released before it returns.
fw::Reply ServeAPIRequest(const fw::APIRegistry& registry, const fw::RequestInput& request,
                          const fw::RequestParams& params, const ServerIdentity& server,
                          fw::RequestSummary& summary);

// True for the name of one of the host's built-in APIs.
bool IsBuiltinAPI(const std::string& api);

// Registers the host's built-in APIs, then the modules of modulesDir.
common::Status LoadAPIs(const std::string& modulesDir, fw::APIRegistry& registry);

}  // namespace srv
