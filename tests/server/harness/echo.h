// Requests to the echo test module and its JSON replies.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

namespace zt {

// /webapi?api=ZEDA.Test.Echo&version=1&method=get, then query if given.
inline std::string EchoTarget(const std::string& query = "", int version = 1) {
    std::string target = "/webapi?api=ZEDA.Test.Echo&version=" + std::to_string(version) + "&method=get";
    return query.empty() ? target : target + "&" + query;
}

// The reply body as JSON; null when it is not JSON.
inline Json::Value ParseJson(const std::string& body) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) {
        return Json::Value();
    }
    return value;
}

}  // namespace zt
