// How the text of a request parameter becomes a value. These are the only
// rules; APIRequest's GetParam and typed fetches apply them and nothing else.
//
// Value (GetParam):
//   - A text that is exactly one JSON value of these kinds is that value: a
//     number (the JSON grammar: "-0", "12", "1.5", "2e3"; not "01", "1.",
//     "+1" or ".5"), true, false, null, an array or an object. The text must
//     begin and end with the value itself (no surrounding blanks), arrays and
//     objects follow strict JSON (no comments, no trailing commas, no
//     repeated keys) and may hold no string with a NUL byte. Integers within
//     64 bits stay integers; other numbers are doubles.
//   - Any other text is a JSON string holding the text unchanged: "abc",
//     "01", "" and "\"abc\"" (quotes kept) are all strings.
// Typed fetches (GetAndCheckString, GetAndCheckInt, GetAndCheckUnitArray):
//   - string: a string value as it is; a number or a boolean as the text the
//     request carried ("1e3" stays "1e3"). null, arrays and objects are not
//     strings.
//   - int: an integer number, without fraction or exponent, from -2^31 to
//     2^31-1. "1.0", "1e2", "3000000000" and "true" are not ints.
//   - unit array: an array as it is; any other value that is not an object
//     (string, number, boolean, null) as an array of that one value.
// A parameter that the request does not carry is absent, never one of these.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

namespace fw {

// Arrays and objects nested deeper than this are no value a web API takes
// (a text that begins with "[" or "{" and nests deeper, strings aside): the
// host refuses a request with such a parameter (101) before any module sees
// it, and the rules above never parse one.
constexpr int kMaxParamDepth = 64;
bool ParamTooDeep(const std::string& text);

Json::Value ParamValue(const std::string& text);

std::optional<std::string> ParamAsString(const std::string& text);
std::optional<int> ParamAsInt(const std::string& text);
std::optional<Json::Value> ParamAsUnitArray(const std::string& text);

}  // namespace fw
