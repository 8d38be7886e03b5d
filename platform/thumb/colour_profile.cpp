#include "colour_profile.h"

#include <cstdint>
#include <string>

#include "byte_order.h"

namespace thumb {
namespace {

constexpr size_t kHeaderBytes = 128;
constexpr size_t kTagEntryBytes = 12;

uint32_t BigEndian32(std::string_view data, size_t at) {
    return thumb::BigEndian32(reinterpret_cast<const unsigned char*>(data.data() + at));
}

// The bytes of the tag named signature, empty when it is missing or does
// not lie inside the profile.
std::string_view Tag(std::string_view profile, std::string_view signature) {
    uint32_t count = BigEndian32(profile, kHeaderBytes);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t entry = kHeaderBytes + 4 + i * kTagEntryBytes;
        if (entry + kTagEntryBytes > profile.size()) {
            break;
        }
        if (profile.substr(entry, 4) != signature) {
            continue;
        }
        uint64_t offset = BigEndian32(profile, entry + 4);
        uint64_t size = BigEndian32(profile, entry + 8);
        if (offset + size > profile.size()) {
            return {};
        }
        return profile.substr(offset, size);
    }
    return {};
}

// The text of a 'desc' tag: an ICC v2 textDescriptionType (ASCII) or an
// ICC v4 multiLocalizedUnicodeType (its first record, UTF-16 narrowed).
std::string Description(std::string_view tag) {
    if (tag.size() < 12) {
        return {};
    }
    if (tag.substr(0, 4) == "desc") {
        uint64_t length = BigEndian32(tag, 8);
        return length <= tag.size() - 12 ? std::string(tag.substr(12, length)) : std::string();
    }
    if (tag.substr(0, 4) == "mluc" && tag.size() >= 28 && BigEndian32(tag, 8) > 0) {
        uint64_t length = BigEndian32(tag, 20);
        uint64_t offset = BigEndian32(tag, 24);
        if (offset + length > tag.size()) {
            return {};
        }
        std::string text;
        for (uint64_t i = 0; i + 1 < length; i += 2) {
            text.push_back(tag[offset + i] == 0 ? tag[offset + i + 1] : '?');
        }
        return text;
    }
    return {};
}

}  // namespace

bool IsSrgbProfile(std::string_view profile) {
    if (profile.size() < kHeaderBytes + 4 || BigEndian32(profile, 0) != profile.size() ||
        profile.substr(16, 4) != "RGB " || profile.substr(36, 4) != "acsp") {
        return false;
    }
    return Description(Tag(profile, "desc")).rfind("sRGB", 0) == 0;
}

}  // namespace thumb
