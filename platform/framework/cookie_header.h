// The Cookie header as the framework reads it.
#pragma once

#include <map>
#include <string>

namespace fw {

// "a=1; sharing_sid=xyz" as name to value. The first of a repeated name
// wins, as browsers send the most specific cookie first.
std::map<std::string, std::string> ParseCookieHeader(const std::string& header);

// The cookie that carries a visitor's sharing session (GetSharingSID).
constexpr const char* kSharingSessionCookie = "sharing_sid";

}  // namespace fw
