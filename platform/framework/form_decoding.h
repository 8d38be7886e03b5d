// Decoding of a query string or an application/x-www-form-urlencoded body
// into parameter texts.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace fw {

// Why a text could not be decoded; name is the parameter's decoded name
// when the fault lies in its value, empty otherwise.
struct FormFault {
    std::string name;
    std::string reason;  // "malformed escape" or "NUL byte"
};

// "%XX" with two hexadecimal digits is byte XX, "+" is a space, every other
// byte stands for itself. False for a "%" that is not followed by two
// hexadecimal digits, and for a text that holds or decodes to a NUL byte:
// parameters reach C strings, where a NUL would silently cut them.
bool PercentDecode(std::string_view text, std::string& decoded, std::string& reason);

// Adds the "name=value" pairs of text, separated by "&", to params. A pair
// without "=" has the empty value; a pair with an empty name is skipped; a
// later pair of the same name replaces an earlier one, so a body decoded
// after the query string wins over it. On a fault params is left as it was.
bool DecodeForm(std::string_view text, std::map<std::string, std::string>& params, FormFault& fault);

// True for the media type application/x-www-form-urlencoded, with or
// without parameters such as "; charset=UTF-8".
bool IsFormContentType(std::string_view contentType);

}  // namespace fw
