#include "reply_headers.h"

#include <cstdint>
#include <cstdio>

#include "platform/formats/media_formats.h"

namespace dl {
namespace {

// attr-char of RFC 5987: sent as it is; every other byte is %XX.
bool IsAttrChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

uint64_t Mixed(uint64_t hash, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash = (hash ^ ((value >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::string ContentDisposition(std::string_view fileName) {
    std::string fallback;
    std::string encoded;
    for (unsigned char c : fileName) {
        const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
        fallback += plain ? static_cast<char>(c) : '_';
        if (IsAttrChar(c)) {
            encoded += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            encoded += escaped;
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

const char* DownloadContentType(std::string_view fileName) {
    const media::FormatInfo* format = media::FindFormat(fileName);
    return format != nullptr ? format->mimeType : "application/octet-stream";
}

std::string FileEntityTag(const struct stat& info) {
    // FNV-1a over the fields, so the tag tells nothing of the inode number.
    uint64_t hash = 0xcbf29ce484222325ULL;
    hash = Mixed(hash, static_cast<uint64_t>(info.st_dev));
    hash = Mixed(hash, static_cast<uint64_t>(info.st_ino));
    hash = Mixed(hash, static_cast<uint64_t>(info.st_size));
    hash = Mixed(hash, static_cast<uint64_t>(info.st_mtim.tv_sec));
    hash = Mixed(hash, static_cast<uint64_t>(info.st_mtim.tv_nsec));
    char text[24];
    std::snprintf(text, sizeof(text), "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace dl
