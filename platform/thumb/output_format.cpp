#include "output_format.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/common/header_text.h"

namespace thumb {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The q parameter of one media range's parameters (";q=0.5;..."), 1 without one.
double QualityOf(std::string_view parameters) {
    while (!parameters.empty()) {
        size_t end = parameters.find(';');
        std::string_view parameter = common::TrimmedOws(parameters.substr(0, end));
        parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            std::string value(common::TrimmedOws(parameter.substr(2)));
            char* stop = nullptr;
            double q = std::strtod(value.c_str(), &stop);
            return stop != value.c_str() && *stop == '\0' ? q : 0.0;
        }
    }
    return 1.0;
}

}  // namespace

OutputFormat OutputFormatForAccept(std::string_view accept) {
    while (!accept.empty()) {
        size_t end = accept.find(',');
        std::string_view range = accept.substr(0, end);
        accept = end == std::string_view::npos ? std::string_view() : accept.substr(end + 1);
        size_t semicolon = range.find(';');
        std::string_view type = common::TrimmedOws(range.substr(0, semicolon));
        std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
        if (SameLetters(type, "image/webp") && QualityOf(parameters) > 0) {
            return OutputFormat::WebP;
        }
    }
    return OutputFormat::Jpeg;
}

OutputFormat OutputFormatOfRequest() {
    const char* accept = std::getenv("HTTP_ACCEPT");
    return accept != nullptr ? OutputFormatForAccept(accept) : OutputFormat::Jpeg;
}

const char* ContentTypeOf(OutputFormat format) {
    return format == OutputFormat::WebP ? "image/webp" : "image/jpeg";
}

}  // namespace thumb
