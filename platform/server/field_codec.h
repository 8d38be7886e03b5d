// Fields as "<length>:<bytes>" one after the other: every byte of a text
// (a cookie may hold anything) comes back as it went, and a reader never
// takes more than the buffer holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace srv {

void PutField(std::string& out, std::string_view field);
void PutField(std::string& out, int64_t number);

class FieldReader {
public:
    explicit FieldReader(std::string_view text) : m_text(text) {}

    std::optional<std::string> Text();
    std::optional<int64_t> Number();
    bool AtEnd() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

}  // namespace srv
