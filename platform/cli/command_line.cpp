#include "platform/cli/command_line.h"

#include "platform/framework/form_decoding.h"

namespace srv {
namespace {

// The common options that take a value, and where it goes.
std::string* ValueSlot(const std::string& name, CommandLine& line) {
    if (name == "--config") {
        return &line.configPath;
    }
    if (name == "--data") {
        return &line.dataDir;
    }
    if (name == "--modules") {
        return &line.modulesDir;
    }
    return nullptr;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& words, CommandLine& line, std::string& error) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--help" || word == "-h") {
            line.help = true;
            continue;
        }
        if (word == "--version") {
            line.version = true;
            continue;
        }
        size_t equals = word.find('=');
        std::string name = word.rfind("--", 0) == 0 ? word.substr(0, equals) : word;
        if (std::string* slot = ValueSlot(name, line)) {
            if (equals != std::string::npos) {
                *slot = word.substr(equals + 1);
            } else if (i + 1 < words.size()) {
                *slot = words[++i];
            } else {
                error = name + " needs a value";
                return false;
            }
            if (slot->empty()) {
                error = name + " needs a value";
                return false;
            }
            continue;
        }
        if (line.subcommand.empty() && word.rfind("-", 0) != 0) {
            line.subcommand = word;
            continue;
        }
        line.args.push_back(word);
    }
    return true;
}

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

}  // namespace srv
