// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace wfm {

// Decodes the text one sequence at a time: the lead byte fixes the length and the smallest code
// point allowed, and each continuation byte adds six bits. A truncated sequence fails before its
// missing bytes are read, and empty text is valid.
inline bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2, min = 0x80, code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3, min = 0x800, code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        // E0 80 80 decodes to 0, below min 0x800, so it is overlong; ED A0 80 decodes to 0xd800, a
        // surrogate.
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace wfm
