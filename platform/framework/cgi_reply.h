// A reply that a module wrote itself: a CGI response (RFC 3875), a header
// block and then the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/host_reply.h"

namespace fw {

// Largest header block accepted from a module.
constexpr size_t kMaxCgiHeaderBytes = 64 * 1024;

// Reads bytes as a CGI response into reply. The header block ends at the
// first empty line; lines end in LF or CR LF. Each line is "Name: value"
// with a token for a name and no control bytes in the value. "Status: NNN
// reason" gives the status (200 to 599); without it a Location means 302
// and anything else 200. At least one of Content-Type, Location and Status
// must be there. A Content-Length must equal the body's size. Hop-by-hop
// fields (Connection, Transfer-Encoding, ...) are dropped, since the host
// frames the reply itself. reply.moduleBytes is bytes. False, with one line
// in error, for anything else. bodyInFile: the body is that many bytes
// elsewhere (a file), bytes end with the header block, and a Content-Length
// must equal it.
bool ParseCgiReply(const std::string& bytes, Reply& reply, std::string& error,
                   std::optional<uint64_t> bodyInFile = std::nullopt);

// As ParseCgiReply, for a reply of size bytes that is not held whole: start
// is its beginning, as much as a header block may take. reply.body stays
// empty and reply.moduleBytes holds the header block alone; the body is
// what follows it, from bodyOffset (the header block's length) to size.
bool ParseCgiReplyHead(std::string_view start, uint64_t size, Reply& reply, uint64_t& bodyOffset,
                       std::string& error);

}  // namespace fw
