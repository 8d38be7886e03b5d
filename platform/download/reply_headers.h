// Header fields of the download replies.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace dl {

// "attachment" with the name twice (RFC 6266): a quoted ASCII stand-in for
// old clients, where every byte outside printable ASCII and every quote,
// backslash and percent sign becomes "_", and the exact UTF-8 name as
// filename* (RFC 5987), percent-encoded.
std::string ContentDisposition(std::string_view fileName);

// The type a download of fileName is sent as: the one of the host's table
// of served types, else application/octet-stream, so a browser never
// renders a download as a page or a script.
const char* DownloadContentType(std::string_view fileName);

// A strong entity tag, quotes included, that changes whenever the file's
// identity, size or modification time does.
std::string FileEntityTag(const struct stat& info);

}  // namespace dl
