// The checks a configuration passes once its file is read, beyond each
// value's type and range: what it names must exist.
#pragma once

#include <string>

#include "platform/config/config.h"

namespace cfg {

// "V4:PORT" or "[V6]:PORT", an IPv4 address or a bracketed IPv6 address
// and PORT 0 to 65535 (0: any free port). false for anything else, a name
// and an IPv6 address without brackets included.
bool ParseHostPort(const std::string& text, std::string& host, int& port);

// The directory of each of the file's [folders] exists and is a directory,
// each user they grant to is an account of this system, public_url (when
// set) is an absolute http or https URL, server.listen parses. false with one
// line in error naming the file and the key.
bool CheckConfig(const Config& config, std::string& error);

}  // namespace cfg
