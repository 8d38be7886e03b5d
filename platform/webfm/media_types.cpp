#include "host/webfm.h"
#include "platform/formats/media_formats.h"

namespace {

bool IsKind(const char* baseName, media::Kind kind) {
    if (baseName == nullptr) {
        return false;
    }
    const media::FormatInfo* format = media::FindFormat(baseName);
    return format != nullptr && format->kind == kind;
}

}  // namespace

bool isSupportVideo(const char* baseName) {
    return IsKind(baseName, media::Kind::Video);
}

bool isSupportImage(const char* baseName) {
    return IsKind(baseName, media::Kind::Image);
}
