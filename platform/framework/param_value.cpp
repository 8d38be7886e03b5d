#include "param_value.h"

#include <json/reader.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace fw {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the JSON number at the start of text, 0 when there is none.
// JsonCpp's reader takes "01", "1." and "-" for numbers; this is the strict
// grammar that it does not check.
size_t JsonNumberLength(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i >= text.size() || !IsDigit(text[i])) {
        return 0;
    }
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i >= text.size() || !IsDigit(text[i])) {
            return 0;
        }
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (i >= text.size() || !IsDigit(text[i])) {
            return 0;
        }
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
    }
    return i;
}

bool IsJsonNumber(std::string_view text) {
    return !text.empty() && JsonNumberLength(text) == text.size();
}

bool IsJsonInteger(std::string_view text) {
    return IsJsonNumber(text) && text.find_first_of(".eE") == std::string_view::npos;
}

// Every number outside the strings of an array or object text follows the
// strict grammar.
bool NumbersAreStrict(std::string_view text) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '-' || IsDigit(c)) {
            size_t length = JsonNumberLength(text.substr(i));
            if (length == 0) {
                return false;
            }
            size_t next = i + length;
            if (next < text.size() && (IsDigit(text[next]) || text[next] == '.' || text[next] == 'e' ||
                                       text[next] == 'E' || text[next] == '-' || text[next] == '+')) {
                return false;
            }
            i = next - 1;
        }
    }
    return true;
}

bool HoldsNul(const Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        return std::string_view(begin, static_cast<size_t>(end - begin)).find('\0') != std::string_view::npos;
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.name().find('\0') != std::string::npos || HoldsNul(*it)) {
                return true;
            }
        }
        return false;
    }
    if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (HoldsNul(element)) {
                return true;
            }
        }
    }
    return false;
}

std::unique_ptr<Json::CharReader> StrictReader() {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = false;  // numbers stand alone too
    builder.settings_["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

std::optional<Json::Value> JsonValueOf(const std::string& text) {
    if (ParamTooDeep(text)) {
        return std::nullopt;
    }
    if (text == "true") {
        return Json::Value(true);
    }
    if (text == "false") {
        return Json::Value(false);
    }
    if (text == "null") {
        return Json::Value(Json::nullValue);
    }
    bool container = !text.empty() && (text.front() == '[' || text.front() == '{') &&
                     (text.back() == ']' || text.back() == '}');
    if (!container && !IsJsonNumber(text)) {
        return std::nullopt;
    }
    if (container && !NumbersAreStrict(text)) {
        return std::nullopt;
    }
    Json::Value value;
    std::string errors;
    if (!StrictReader()->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        return std::nullopt;  // e.g. a number too large for a double
    }
    if (container && HoldsNul(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Brackets outside strings, counted as the JSON reader would nest them, in
// a text that can be an array or an object at all.
bool ParamTooDeep(const std::string& text) {
    if (text.empty() || (text.front() != '[' && text.front() != '{')) {
        return false;
    }
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxParamDepth) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

Json::Value ParamValue(const std::string& text) {
    std::optional<Json::Value> value = JsonValueOf(text);
    return value ? std::move(*value) : Json::Value(text);
}

std::optional<std::string> ParamAsString(const std::string& text) {
    Json::Value value = ParamValue(text);
    if (value.isString() || value.isNumeric() || value.isBool()) {
        return text;
    }
    return std::nullopt;
}

std::optional<int> ParamAsInt(const std::string& text) {
    if (!IsJsonInteger(text)) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number < INT_MIN || number > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

std::optional<Json::Value> ParamAsUnitArray(const std::string& text) {
    Json::Value value = ParamValue(text);
    if (value.isArray()) {
        return value;
    }
    if (value.isObject()) {
        return std::nullopt;
    }
    Json::Value array(Json::arrayValue);
    array.append(std::move(value));
    return array;
}

}  // namespace fw
