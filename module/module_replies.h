// What the API modules answer when they refuse: the parameter error of a
// check function, and the bare not-found reply after a link was admitted.
// Header-only: each module is a library of its own.
#pragma once

#include <json/value.h>

#include <cstdio>

#include "host/api_parameter.h"
#include "host/api_response.h"

namespace module_replies {

constexpr int kErrorParam = 120;

// A CGI header block without a body, the same 49 bytes for every refusal:
// puts ends each line with LF, so the status line carries its own CR LF CR.
inline void WriteNotFound() {
    puts("Cache-control: no-store");
    puts("Status: 404 Not Found\r\n\r");
    fflush(stdout);
}

// Error 120 with the detail {"name", "reason"}, set in that order.
inline void RefuseParam(const char* name, const char* reason, Json::Value& detail, ZEDA::APIResponse* response) {
    detail["name"] = name;
    detail["reason"] = reason;
    response->SetError(kErrorParam, detail);
}

// Refuses an invalid holder: "type" when the request carries it, "required"
// when it does not. False, and nothing set, for a valid one.
template <typename T>
bool RefuseIfInvalid(const char* name, const ZEDA::APIParameter<T>& holder, Json::Value& detail,
                     ZEDA::APIResponse* response) {
    if (!holder.IsInvalid()) {
        return false;
    }
    RefuseParam(name, holder.IsSet() ? "type" : "required", detail, response);
    return true;
}

}  // namespace module_replies
