#include "platform/config/config_checks.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace cfg {
namespace {

bool IsAbsoluteHttpUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const size_t length = std::strlen(scheme);
        if (url.size() > length && url.compare(0, length, scheme) == 0) {
            const std::string rest = url.substr(length);
            const size_t hostEnd = rest.find_first_of("/?#");
            const std::string authority = rest.substr(0, hostEnd);
            return !authority.empty() && authority.find_first_of(" \t\r\n\"<>\\@") == std::string::npos &&
                   authority.front() != ':';
        }
    }
    return false;
}

bool UserExists(const std::string& name) {
    errno = 0;
    return getpwnam(name.c_str()) != nullptr;
}

// The problem with directory as a folder's directory, empty when none.
std::string DirectoryProblem(const std::string& directory) {
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0) {
        return std::string(std::strerror(errno));
    }
    return S_ISDIR(status.st_mode) ? std::string() : std::string("not a directory");
}

std::string Where(const Config& config) {
    return config.sourceFile.empty() ? std::string("the configuration") : config.sourceFile;
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        return false;
    }
    std::string address = text.substr(0, colon);
    // An IPv6 address only in brackets: unbracketed, "2001:db8::1:80" is as
    // much the address 2001:db8::1:80 without a port as 2001:db8::1 on 80.
    const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bracketed) {
        address = address.substr(1, address.size() - 2);
    }
    const std::string digits = text.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
        return false;
    }
    const int number = std::stoi(digits);
    unsigned char bytes[16];
    const bool ip = bracketed ? inet_pton(AF_INET6, address.c_str(), bytes) == 1
                              : inet_pton(AF_INET, address.c_str(), bytes) == 1;
    if (!ip || number > 65535) {
        return false;
    }
    host = address;
    port = number;
    return true;
}

bool CheckConfig(const Config& config, std::string& error) {
    const std::string where = Where(config);
    if (!config.publicUrl.empty() && !IsAbsoluteHttpUrl(config.publicUrl)) {
        error = where + ": key 'public_url' is not an absolute http:// or https:// URL: '" + config.publicUrl + "'";
        return false;
    }
    std::string host;
    int port = 0;
    if (!ParseHostPort(config.server.listen, host, port)) {
        error = where + ": key 'server.listen' is not ADDRESS:PORT (an IPv4 or [IPv6] address): '" +
                config.server.listen + "'";
        return false;
    }
    for (const SharedFolder& folder : config.folders) {
        const std::string key = "folders." + folder.name;
        if (std::string problem = DirectoryProblem(folder.directory); !problem.empty()) {
            error = where + ": key '" + key + ".directory' names '" + folder.directory + "': " + problem;
            return false;
        }
        for (const auto& [user, access] : folder.users) {
            if (!UserExists(user)) {
                error = where + ": key '" + key + ".users' grants '" + user + "', who is no user of this system";
                return false;
            }
        }
    }
    return true;
}

}  // namespace cfg
