#include "field_codec.h"

#include <cerrno>
#include <cstdlib>

namespace srv {

void PutField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

void PutField(std::string& out, int64_t number) {
    PutField(out, std::to_string(number));
}

std::optional<std::string> FieldReader::Text() {
    size_t colon = m_text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 19) {
        return std::nullopt;
    }
    size_t length = 0;
    for (char c : m_text.substr(0, colon)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (length > m_text.size() - colon - 1) {
        return std::nullopt;
    }
    std::string field(m_text.substr(colon + 1, length));
    m_text.remove_prefix(colon + 1 + length);
    return field;
}

std::optional<int64_t> FieldReader::Number() {
    std::optional<std::string> text = Text();
    if (!text || text->empty() || text->size() > 19) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

}  // namespace srv
