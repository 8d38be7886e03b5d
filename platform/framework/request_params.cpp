/*
 * Gathers a request's parameters into one map, query string first and form body second, so the
 * later call decides a clash.
 */
#include "request_params.h"

#include "platform/framework/request_dispatch.h"

namespace fw {

const std::string* RequestParams::Find(const std::string& name) const {
    auto found = values.find(name);
    return found == values.end() ? nullptr : &found->second;
}

RequestParams DecodeRequestParams(const RequestInput& input) {
    RequestParams params;
    FormFault fault;
    // A fault in the query ends the decoding before the body is looked at.
    if (!DecodeForm(input.query, params.values, fault)) {
        params.fault = std::move(fault);
        return params;
    }
    if (input.httpMethod == "POST" && IsFormContentType(input.contentType) &&
        !DecodeForm(input.body, params.values, fault)) {
        params.fault = std::move(fault);
    }
    return params;
}

}  // namespace fw
