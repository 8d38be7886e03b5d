#include "request_route.h"

#include <exception>
#include <map>

#include "platform/framework/cookie_header.h"
#include "platform/framework/param_value.h"
#include "platform/server/request_path.h"

namespace srv {
namespace {

constexpr const char* kSharingHeader = "x-zeda-sharing";
constexpr const char* kSharingParam = "_sharing_id";

struct NamedLink {
    bool named = false;
    std::string linkId;
    std::string sessionId;
};

NamedLink LinkNamedIn(const fw::RequestInput& request, const std::map<std::string, std::string>& params) {
    NamedLink named;
    // The module's environment carries a header without a NUL byte only.
    auto header = request.headers.find(kSharingHeader);
    if (header != request.headers.end() && header->second.find('\0') == std::string::npos) {
        named.named = true;
        named.linkId = header->second;
    } else if (auto param = params.find(kSharingParam); param != params.end()) {
        try {
            named.linkId = fw::ParamValue(param->second).asString();
            named.named = true;
        } catch (const std::exception&) {
            // An array or object: the module's asString throws, and the host
            // answers that with 100 wherever the request runs.
        }
    }
    if (auto cookie = request.headers.find("cookie"); cookie != request.headers.end()) {
        named.sessionId = fw::SharingSessionOf(fw::ParseCookieHeader(cookie->second), named.linkId);
    }
    return named;
}

}  // namespace

Route RouteOf(const fw::RequestInput& request, const fw::RequestParams& params, sharing::LinkAdmission& admission,
              int64_t now) {
    Route route;
    if (request.httpMethod != "GET" && request.httpMethod != "HEAD" && request.httpMethod != "POST") {
        return route;
    }
    if (params.fault) {
        return route;
    }
    if (const std::string* api = params.Find("api"); api != nullptr && IsBuiltinAPI(*api)) {
        return route;
    }
    NamedLink named = LinkNamedIn(request, params.values);
    if (!named.named || !admission.Admit(named.linkId, named.sessionId, now, route.link, route.folder)) {
        return Route();
    }
    route.toOwner = true;
    route.linkId = std::move(named.linkId);
    route.sessionId = std::move(named.sessionId);
    return route;
}

}  // namespace srv
