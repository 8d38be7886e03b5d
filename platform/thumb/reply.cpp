#include "reply.h"

namespace thumb {

std::string BuildThumbnailReply(std::string_view image, std::string_view contentType, std::string_view etag,
                                std::time_t lastModified) {
    std::string reply = BuildThumbnailHeader(image.size(), contentType, etag, lastModified);
    reply.reserve(reply.size() + image.size());
    reply += image;
    return reply;
}

std::string BuildThumbnailHeader(size_t imageBytes, std::string_view contentType, std::string_view etag,
                                 std::time_t lastModified) {
    std::string reply;
    reply.reserve(320);
    reply += "Content-Type: ";
    reply += contentType;
    reply += "\r\n";
    reply += "Content-Length: " + std::to_string(imageBytes) + "\r\n";
    reply += "ETag: \"";
    reply += etag;
    reply += "\"\r\n";
    reply += "Last-Modified: " + common::LastModifiedDate(lastModified) + "\r\n";
    reply += "Cache-Control: private, max-age=" + std::to_string(kBrowserMaxAgeSeconds) + "\r\n";
    reply += "Vary: Accept, Cookie\r\n";
    reply += "X-Content-Type-Options: nosniff\r\n";
    reply += "\r\n";
    return reply;
}

bool WriteWholeReply(std::FILE* out, std::string_view reply) {
    size_t wrote = std::fwrite(reply.data(), 1, reply.size(), out);
    return std::fflush(out) == 0 && wrote == reply.size() && std::ferror(out) == 0;
}

}  // namespace thumb
