// What a web server puts on a CGI program's command line.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The words a web server adds to a CGI program's command line (RFC 3875,
// 4.4): for a QUERY_STRING without "=", its "+"-separated, percent-decoded
// words. They come from the visitor, so when the command line ends with
// exactly them they are dropped before it is read: a query such as
// "?--modules+/tmp/x" must never become an option.
std::vector<std::string> WithoutSearchWords(const std::vector<std::string>& words, const std::string& queryString);

}  // namespace cli
