#include "form_decoding.h"

#include <strings.h>

#include <vector>

namespace fw {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool PercentDecode(std::string_view text, std::string& decoded, std::string& reason) {
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            bool complete = i + 2 < text.size();
            int high = complete ? HexDigit(text[i + 1]) : -1;
            int low = complete ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                reason = "malformed escape";
                return false;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        if (c == '\0') {
            reason = "NUL byte";
            return false;
        }
        decoded.push_back(c);
    }
    return true;
}

bool DecodeForm(std::string_view text, std::map<std::string, std::string>& params, FormFault& fault) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) {
            continue;
        }
        size_t equals = pair.find('=');
        std::string_view rawName = pair.substr(0, equals);
        std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::string name;
        std::string value;
        if (!PercentDecode(rawName, name, fault.reason)) {
            fault.name.clear();
            return false;
        }
        if (!PercentDecode(rawValue, value, fault.reason)) {
            fault.name = name;
            return false;
        }
        if (!name.empty()) {
            pairs.emplace_back(std::move(name), std::move(value));
        }
    }
    for (auto& [name, value] : pairs) {
        params[name] = std::move(value);
    }
    return true;
}

bool IsFormContentType(std::string_view contentType) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    size_t end = contentType.find(';');
    std::string_view type = contentType.substr(0, end);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
        type.remove_prefix(1);
    }
    return type.size() == kForm.size() && strncasecmp(type.data(), kForm.data(), kForm.size()) == 0;
}

}  // namespace fw
