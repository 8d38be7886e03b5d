// A request handed from the front that parsed it to the worker that runs
// it, through the supervisor, as an anonymous memory file: the supervisor
// passes the descriptor on and never reads what it holds. The request
// travels parsed, so that no process parses it a second time.
#pragma once

#include <string>

#include "host/link_info.h"
#include "platform/config/config.h"
#include "platform/framework/request_dispatch.h"
#include "platform/framework/unique_fd.h"

namespace srv {

struct RoutedRequest {
    fw::RequestInput input;  // remoteAddress and secure as the front resolved them
    std::string version;     // "HTTP/1.1" or "HTTP/1.0"
    bool keepAlive = false;  // the connection may carry another request after the reply
    // The admission, when the front admitted a link: the link as the module
    // will name it, and its record. An empty linkId: no link was admitted.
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
