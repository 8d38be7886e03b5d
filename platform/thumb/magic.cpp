#include "magic.h"

#include <initializer_list>

namespace thumb {
namespace {

bool StartsWith(std::string_view head, std::string_view prefix) {
    return head.substr(0, prefix.size()) == prefix;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
    for (std::string_view choice : choices) {
        if (value == choice) {
            return true;
        }
    }
    return false;
}

// ISO base media files (HEIF, AVIF, MP4) open with a box of type "ftyp"
// whose first field is the major brand.
std::string_view MajorBrand(std::string_view head) {
    if (head.size() < 12 || head.substr(4, 4) != "ftyp") {
        return {};
    }
    return head.substr(8, 4);
}

}  // namespace

bool ContentMatchesFormat(media::Format format, std::string_view head) {
    using namespace std::string_view_literals;
    switch (format) {
        case media::Format::Jpeg:
            return StartsWith(head, "\xFF\xD8\xFF"sv);
        case media::Format::Png:
            return StartsWith(head, "\x89PNG\r\n\x1A\n"sv);
        case media::Format::WebP:
            return head.size() >= 12 && StartsWith(head, "RIFF"sv) && head.substr(8, 4) == "WEBP"sv;
        case media::Format::Heif:
            return OneOf(MajorBrand(head), {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"});
        case media::Format::Avif:
            return OneOf(MajorBrand(head), {"avif", "avis", "mif1", "msf1"});
        case media::Format::Gif:
            return StartsWith(head, "GIF87a"sv) || StartsWith(head, "GIF89a"sv);
        case media::Format::Tiff:
            return StartsWith(head, "II*\0"sv) || StartsWith(head, "MM\0*"sv) || StartsWith(head, "II+\0"sv) ||
                   StartsWith(head, "MM\0+"sv);
        case media::Format::Mp4:
            // QuickTime files may open with any top-level atom, MP4 with "ftyp".
            return head.size() >= 8 && OneOf(head.substr(4, 4), {"ftyp", "moov", "mdat", "wide", "free", "skip"});
        case media::Format::Matroska:
        case media::Format::WebM:
            return StartsWith(head, "\x1A\x45\xDF\xA3"sv);
    }
    return false;
}

}  // namespace thumb
