// A request's parameters, decoded once where the request is first read
// (serve's front, cgi) and carried with it: routing, the access log and the
// dispatch all take this one result.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/framework/form_decoding.h"

namespace fw {

struct RequestInput;

struct RequestParams {
    // With a fault: what decoded before it (the query string's parameters
    // when the body is at fault, none when the query string is).
    std::map<std::string, std::string> values;
    // Set when the parameters do not decode; the request is refused with 101.
    std::optional<FormFault> fault;

    // The value of name, or nullptr when the request has none.
    const std::string* Find(const std::string& name) const;
};

// The query string's parameters and, for a POST of
// application/x-www-form-urlencoded, the body's, which win on a clash.
RequestParams DecodeRequestParams(const RequestInput& input);

}  // namespace fw
