// Text that came from outside (paths, names, headers, library messages) as a
// log may show it: one line that nobody can forge a second line into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Longest text of outside origin that one log line carries.
inline constexpr size_t kLogTextMaxBytes = 1024;

struct LogTextOptions {
    size_t maxBytes = kLogTextMaxBytes;  // of the original text; the rest becomes a marker
    bool escapeSpaces = false;           // a field of a space-separated line must stay one field
    bool escapeQuotes = false;           // '"' and '\\' too, for a quoted field
};

namespace detail {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the
// bytes there are not one (overlong forms and surrogates included).
inline size_t Utf8SequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) {
            return 0;
        }
    }
    return length;
}

// Whether the well-formed sequence of length bytes at text[at] is one that
// readers take as a control or a line's end though it is not ASCII: the C1
// controls U+0080 to U+009F (NEL ends a line, CSI and OSC start a terminal's
// sequences) and the line and paragraph separators U+2028 and U+2029.
inline bool IsWideControl(std::string_view text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 2) {
        return byte(0) == 0xc2 && byte(1) < 0xa0;
    }
    return length == 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9);
}

}  // namespace detail

// text with control bytes (and DEL), the C1 controls and the Unicode line
// separators (each of their bytes), bytes that are not well-formed UTF-8,
// and optionally spaces, quotes and backslashes written as \xNN; well-formed
// UTF-8 is kept. At most options.maxBytes of text are shown, cut at a
// character, then "...(N more bytes)".
inline std::string LogText(std::string_view text, const LogTextOptions& options = {}) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < options.maxBytes ? text.size() : options.maxBytes);
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        size_t length = c < 0x80 ? 1 : detail::Utf8SequenceLength(text, at);
        if (at + (length == 0 ? 1 : length) > options.maxBytes) {
            break;
        }
        const bool escaped = length == 0 || c < 0x20 || c == 0x7f || (c == ' ' && options.escapeSpaces) ||
                             ((c == '"' || c == '\\') && options.escapeQuotes) ||
                             (length > 1 && detail::IsWideControl(text, at, length));
        if (escaped) {
            for (const size_t end = at + (length == 0 ? 1 : length); at < end; ++at) {
                const unsigned char b = static_cast<unsigned char>(text[at]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xf];
            }
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    if (at < text.size()) {
        out += "...(" + std::to_string(text.size() - at) + " more bytes)";
    }
    return out;
}

}  // namespace common
