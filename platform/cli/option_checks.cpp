/*
 * Offers cfg::ParseHostPort to CLI11 as a validator: an empty answer accepts the value, other text
 * is the error, and the parsed host and port are dropped.
 */
#include "platform/cli/option_checks.h"

#include <string>

#include "platform/config/config_checks.h"

namespace cli {

CLI::Validator ListenAddressCheck() {
    return CLI::Validator(
        [](std::string& text) {
            std::string host;
            int port = 0;
            return cfg::ParseHostPort(text, host, port)
                       ? std::string()
                       : "'" + text + "' is not ADDRESS:PORT (an IPv4 or [IPv6] address, a port up to 65535)";
        },
        "ADDRESS:PORT");
}

}  // namespace cli
