#include "reply.h"

namespace thumb {

std::string BuildThumbnailReply(std::string_view jpeg, std::string_view etag, std::time_t lastModified) {
    std::string reply;
    reply.reserve(jpeg.size() + 320);
    reply += "Content-Type: image/jpeg\r\n";
    reply += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
    reply += "ETag: \"";
    reply += etag;
    reply += "\"\r\n";
    reply += "Last-Modified: " + HttpDate(lastModified) + "\r\n";
    reply += "Cache-Control: private, max-age=" + std::to_string(kBrowserMaxAgeSeconds) + "\r\n";
    reply += "Vary: Cookie\r\n";
    reply += "X-Content-Type-Options: nosniff\r\n";
    reply += "\r\n";
    reply += jpeg;
    return reply;
}

bool WriteWholeReply(std::FILE* out, std::string_view reply) {
    size_t wrote = std::fwrite(reply.data(), 1, reply.size(), out);
    return std::fflush(out) == 0 && wrote == reply.size() && std::ferror(out) == 0;
}

}  // namespace thumb
