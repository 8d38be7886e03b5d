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
};

inline constexpr FormatInfo kFormats[] = {
    {"jpg", Kind::Image, Format::Jpeg},   {"jpeg", Kind::Image, Format::Jpeg},
    {"jpe", Kind::Image, Format::Jpeg},   {"png", Kind::Image, Format::Png},
    {"webp", Kind::Image, Format::WebP},  {"heic", Kind::Image, Format::Heif},
    {"heif", Kind::Image, Format::Heif},  {"avif", Kind::Image, Format::Avif},
    {"gif", Kind::Image, Format::Gif},    {"tif", Kind::Image, Format::Tiff},
    {"tiff", Kind::Image, Format::Tiff},  {"mp4", Kind::Video, Format::Mp4},
    {"m4v", Kind::Video, Format::Mp4},    {"mov", Kind::Video, Format::Mp4},
    {"3gp", Kind::Video, Format::Mp4},    {"mkv", Kind::Video, Format::Matroska},
    {"webm", Kind::Video, Format::WebM},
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
