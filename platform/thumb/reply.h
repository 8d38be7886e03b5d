// The producer's reply on standard output: a CGI header block and the image.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/common/http_date.h"

namespace thumb {

// How long a visitor's browser may reuse a thumbnail without asking again.
// The reply depends on the visitor's session, so it is never for shared
// caches ("private", "Vary: Cookie"), and its encoding on what the browser
// accepts ("Vary: Accept").
inline constexpr int kBrowserMaxAgeSeconds = 600;

// The whole reply: Content-Type contentType, Content-Length, the strong
// entity tag etag (given without quotes), Last-Modified (the file's time,
// or now for one ahead of the clock), Cache-Control, Vary,
// X-Content-Type-Options, an empty line, the bytes.
std::string BuildThumbnailReply(std::string_view image, std::string_view contentType, std::string_view etag,
                                std::time_t lastModified);
// The same without the image, for an image of imageBytes sent from elsewhere.
std::string BuildThumbnailHeader(size_t imageBytes, std::string_view contentType, std::string_view etag,
                                 std::time_t lastModified);

// Writes reply in one go and flushes; true only when every byte was
// accepted.
bool WriteWholeReply(std::FILE* out, std::string_view reply);

}  // namespace thumb
