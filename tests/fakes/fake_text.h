// How the fakes render arguments in the call log.
#pragma once

#include <string>

namespace fake {

inline std::string Text(const char* text) {
    return text != nullptr ? std::string(text) : std::string("(null)");
}
inline std::string Text(const std::string& text) {
    return text;
}
inline std::string Text(int number) {
    return std::to_string(number);
}
inline std::string Text(unsigned int number) {
    return std::to_string(number);
}
inline std::string Text(bool flag) {
    return flag ? "true" : "false";
}

}  // namespace fake
