// Requests of the thumbnail API and what a visitor must get back: the
// thumbnail, the bare not-found reply, or the host's JSON error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/server/harness/http_client.h"

namespace e2e {

constexpr const char* kThumbAPI = "ZEDA.FolderSharing.Thumb";

// The module's refusal as it leaves the process, before a web server turns
// it into HTTP.
constexpr const char kNotFoundBlock[] = "Cache-control: no-store\nStatus: 404 Not Found\r\n\r\n";

// /webapi?api=...Thumb&version=V&method=get[&_sharing_id=LINK][&QUERY]; the
// query goes as it stands, so that a test chooses every byte of its encoding.
std::string ThumbTarget(const std::string& link, const std::string& query, int version = 1);

// "path=" and the path percent-encoded.
std::string PathParam(const std::string& path);

// A thumbnail: 200, image/jpeg, a JPEG body of the length Content-Length says.
::testing::AssertionResult IsThumbnail(const zt::HttpReply& reply);

// The module's not-found block as HTTP: 404 with Cache-control: no-store,
// no body and no other content header.
::testing::AssertionResult IsNotFound(const zt::HttpReply& reply);

// The host's JSON error envelope with this HTTP status and code; name and
// reason, when given, are those of the detail.
::testing::AssertionResult IsError(const zt::HttpReply& reply, int status, int code, const std::string& name = "",
                                   const std::string& reason = "");

// The beginning of what was received, for failure messages.
std::string Shown(const zt::HttpReply& reply);

}  // namespace e2e
