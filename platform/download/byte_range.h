// What part of a file a request's Range and If-Range headers ask for.
#pragma once

#include <cstdint>
#include <string_view>

namespace dl {

struct RangeChoice {
    enum class Answer {
        Whole,          // 200: no Range, one that does not apply, or several ranges
        Part,           // 206: bytes [first, first + length)
        Unsatisfiable,  // 416: a malformed range, or one beyond the file
    };
    Answer answer = Answer::Whole;
    int64_t first = 0;
    int64_t length = 0;
};

// One "bytes=" range of a file of size bytes: "a-b", "a-" or the suffix
// "-n". Another unit, or a list of several ranges, asks for the whole file
// (a server may ignore what it does not serve); a range whose last byte lies
// beyond the file is cut at the end.
RangeChoice ChooseRange(std::string_view header, int64_t size);

// Whether a Range applies under an If-Range header: only when it names the
// current entity tag exactly (a strong comparison) or the very date sent as
// Last-Modified. A weak tag never matches.
bool IfRangeHolds(std::string_view ifRange, std::string_view etag, std::string_view lastModified);

}  // namespace dl
