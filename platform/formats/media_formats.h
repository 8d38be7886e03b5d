// The file types that the host serves thumbnails of, by extension. One list
// for the type tests of the file manager and for the producer, so that a
// name passes the type test exactly when the producer has a decoder for it.
#pragma once

#include <cstddef>
#include <string_view>

namespace media {

enum class Kind { Image, Video };

enum class Format {
    Jpeg,
    Png,
    WebP,
    Heif,  // HEIC and HEIF stills
    Avif,
    Gif,
    Tiff,
    Mp4,  // MP4 and QuickTime family
    Matroska,
    WebM,
};

struct FormatInfo {
    const char* extension;  // lower case, without the dot
    Kind kind;
    Format format;
    const char* mimeType;  // what a download of the original is sent as
};

inline constexpr FormatInfo kFormats[] = {
    {"jpg", Kind::Image, Format::Jpeg, "image/jpeg"},
    {"jpeg", Kind::Image, Format::Jpeg, "image/jpeg"},
    {"jpe", Kind::Image, Format::Jpeg, "image/jpeg"},
    {"png", Kind::Image, Format::Png, "image/png"},
    {"webp", Kind::Image, Format::WebP, "image/webp"},
    {"heic", Kind::Image, Format::Heif, "image/heic"},
    {"heif", Kind::Image, Format::Heif, "image/heif"},
    {"avif", Kind::Image, Format::Avif, "image/avif"},
    {"gif", Kind::Image, Format::Gif, "image/gif"},
    {"tif", Kind::Image, Format::Tiff, "image/tiff"},
    {"tiff", Kind::Image, Format::Tiff, "image/tiff"},
    {"mp4", Kind::Video, Format::Mp4, "video/mp4"},
    {"m4v", Kind::Video, Format::Mp4, "video/mp4"},
    {"mov", Kind::Video, Format::Mp4, "video/quicktime"},
    {"3gp", Kind::Video, Format::Mp4, "video/3gpp"},
    {"mkv", Kind::Video, Format::Matroska, "video/x-matroska"},
    {"webm", Kind::Video, Format::WebM, "video/webm"},
};

// The entry for a file name's extension (the text after its last dot,
// compared without regard to ASCII case); null when the type is not served.
inline const FormatInfo* FindFormat(std::string_view fileName) {
    size_t slash = fileName.rfind('/');
    if (slash != std::string_view::npos) {
        fileName.remove_prefix(slash + 1);
    }
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return nullptr;
    }
    std::string_view extension = fileName.substr(dot + 1);
    for (const FormatInfo& info : kFormats) {
        std::string_view known(info.extension);
        if (known.size() != extension.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < known.size() && same; ++i) {
            char c = extension[i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            same = c == known[i];
        }
        if (same) {
            return &info;
        }
    }
    return nullptr;
}

}  // namespace media
