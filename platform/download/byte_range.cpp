#include "byte_range.h"

#include <cctype>
#include <optional>

#include "platform/common/header_text.h"

namespace dl {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Digits only; a number past what any file holds is taken as the largest,
// which lies beyond every file.
std::optional<int64_t> Number(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    constexpr int64_t kLargest = INT64_MAX / 16;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value > kLargest / 10 ? kLargest : value * 10 + (c - '0');
    }
    return value;
}

RangeChoice Unsatisfiable() {
    RangeChoice choice;
    choice.answer = RangeChoice::Answer::Unsatisfiable;
    return choice;
}

RangeChoice Part(int64_t first, int64_t last) {
    RangeChoice choice;
    choice.answer = RangeChoice::Answer::Part;
    choice.first = first;
    choice.length = last - first + 1;
    return choice;
}

}  // namespace

RangeChoice ChooseRange(std::string_view header, int64_t size) {
    header = common::TrimmedOws(header);
    if (header.empty()) {
        return RangeChoice();
    }
    const size_t equals = header.find('=');
    if (equals == std::string_view::npos) {
        return Unsatisfiable();
    }
    if (!StartsWithNoCase(header, "bytes") || common::TrimmedOws(header.substr(0, equals)).size() != 5) {
        return RangeChoice();
    }
    std::string_view rangeSet = common::TrimmedOws(header.substr(equals + 1));
    if (rangeSet.find(',') != std::string_view::npos) {
        return RangeChoice();
    }
    const size_t dash = rangeSet.find('-');
    if (dash == std::string_view::npos) {
        return Unsatisfiable();
    }
    std::string_view firstText = common::TrimmedOws(rangeSet.substr(0, dash));
    std::string_view lastText = common::TrimmedOws(rangeSet.substr(dash + 1));
    if (firstText.empty()) {
        std::optional<int64_t> suffix = Number(lastText);
        if (!suffix || *suffix == 0 || size == 0) {
            return Unsatisfiable();
        }
        return Part(*suffix >= size ? 0 : size - *suffix, size - 1);
    }
    std::optional<int64_t> first = Number(firstText);
    std::optional<int64_t> last = lastText.empty() ? std::optional<int64_t>(size - 1) : Number(lastText);
    if (!first || !last || *last < *first || *first >= size) {
        return Unsatisfiable();
    }
    return Part(*first, *last >= size ? size - 1 : *last);
}

bool IfRangeHolds(std::string_view ifRange, std::string_view etag, std::string_view lastModified) {
    ifRange = common::TrimmedOws(ifRange);
    if (!ifRange.empty() && ifRange.front() == '"') {
        return ifRange == etag;
    }
    return !ifRange.empty() && ifRange == lastModified;
}

}  // namespace dl
