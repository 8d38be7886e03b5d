// The Cookie header as the framework reads it.
#pragma once

#include <map>
#include <string>

namespace fw {

// "a=1; sharing_sid=xyz" as name to value. The first of a repeated name
// wins, as browsers send the most specific cookie first.
std::map<std::string, std::string> ParseCookieHeader(const std::string& header);

// The cookie that carries a visitor's session of one link (GetSharingSID):
// "sharing_sid_" and the link's id, a name per link, so that the sessions
// of several password links live side by side in one browser.
std::string SharingSessionCookie(const std::string& linkId);
// The session the cookies hold for linkId; empty when none.
std::string SharingSessionOf(const std::map<std::string, std::string>& cookies, const std::string& linkId);

}  // namespace fw
