#include "platform/cli/command_line.h"

#include <algorithm>

#include "platform/framework/form_decoding.h"

namespace cli {

std::vector<std::string> WithoutSearchWords(const std::vector<std::string>& words, const std::string& queryString) {
    if (queryString.empty() || queryString.find('=') != std::string::npos) {
        return words;
    }
    std::vector<std::string> search;
    size_t start = 0;
    while (start <= queryString.size()) {
        size_t end = queryString.find('+', start);
        if (end == std::string::npos) {
            end = queryString.size();
        }
        std::string decoded;
        std::string reason;
        // A web server that cannot decode a word passes it as it stands.
        std::string raw = queryString.substr(start, end - start);
        search.push_back(fw::PercentDecode(raw, decoded, reason) ? decoded : raw);
        start = end + 1;
    }
    if (search.size() > words.size() ||
        !std::equal(search.begin(), search.end(), words.end() - static_cast<std::ptrdiff_t>(search.size()))) {
        return words;
    }
    return std::vector<std::string>(words.begin(), words.end() - static_cast<std::ptrdiff_t>(search.size()));
}

}  // namespace cli
