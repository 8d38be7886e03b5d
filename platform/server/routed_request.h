// A request handed from the process that read it to the process of its
// link's owner, through the parent, as an anonymous memory file: the parent
// passes the descriptor on and never reads what it holds.
#pragma once

#include <string>

#include "host/link_info.h"
#include "platform/config/config.h"
#include "platform/framework/unique_fd.h"

namespace srv {

struct RoutedRequest {
    std::string bytes;  // the request as the client sent it
    // The admission: the link as the module will name it, and its record.
    std::string linkId;
    std::string sessionId;
    ZEDA::LinkInfo link;
    // The link's shared folder and its grants, as admission read them: the
    // owner's process cannot read the store itself.
    cfg::SharedFolder folder;
};

// An invalid descriptor on failure, with error set.
fw::UniqueFd WriteRoutedRequest(const RoutedRequest& request, std::string& error);
// maxBytes bounds the whole file.
bool ReadRoutedRequest(int fd, size_t maxBytes, RoutedRequest& request, std::string& error);

}  // namespace srv
