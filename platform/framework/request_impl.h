// The inside of the framework's request and response objects, for the host's
// own code (the framework, the server, the host's built-in APIs). Modules
// never see this header.
#pragma once

#include <json/value.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/api_request.h"
#include "host/api_response.h"

struct ZEDA::APIRequest::Impl {
    std::string httpMethod;  // "GET", "HEAD" or "POST": a built-in API may accept only some
    std::string api;
    int version = 0;
    std::string method;
    // Decoded parameter texts (query string, then a urlencoded body over it).
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> cookies;
    std::string remoteAddress;
    bool secure = false;  // came over HTTPS (directly or through a trusted proxy)
};

struct ZEDA::APIResponse::Impl {
    bool hasOutcome = false;
    int code = 0;
    Json::Value data;
    bool outputEnabled = true;
    // Headers that a built-in API adds to the host's own reply (Set-Cookie).
    std::vector<std::pair<std::string, std::string>> extraHeaders;
    // A refusal of the protocol layer (405) in place of the envelope, with
    // extraHeaders; 0 for none.
    int protocolStatus = 0;
    // Not to be answered before this (fw::Reply::notBefore).
    std::chrono::steady_clock::time_point notBefore{};
};
