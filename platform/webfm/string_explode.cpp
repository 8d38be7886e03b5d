#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "host/webfm.h"

namespace {

// JSON array text, or nullopt-like null when the text is not one.
Json::Value ParseJsonArray(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isArray()) {
            return Json::Value();
        }
    } catch (const Json::Exception&) {
        return Json::Value();  // nested beyond the reader's stack limit
    }
    return parsed;
}

Json::Value Capped(const Json::Value& array, int limit) {
    if (limit <= 0 || array.size() <= static_cast<Json::ArrayIndex>(limit)) {
        return array;
    }
    Json::Value capped(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < static_cast<Json::ArrayIndex>(limit); ++i) {
        capped.append(array[i]);
    }
    return capped;
}

}  // namespace

Json::Value StringExplodeEx(const Json::Value& value, const char* sep, int limit, bool jsonText) {
    if (value.isArray()) {
        return Capped(value, limit);
    }
    Json::Value pieces(Json::arrayValue);
    if (!value.isString()) {
        return pieces;
    }
    const std::string text = value.asString();
    // A request path begins with "/", so a text that begins with "[" can
    // only be meant as JSON; one that does not parse is split like any text.
    if (jsonText && !text.empty() && text[0] == '[') {
        Json::Value parsed = ParseJsonArray(text);
        if (parsed.isArray()) {
            return Capped(parsed, limit);
        }
    }
    const std::string separator = sep != nullptr ? sep : "";
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = separator.empty() ? std::string::npos : text.find(separator, start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) {
            pieces.append(piece);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + separator.size();
    }
    return Capped(pieces, limit);
}
