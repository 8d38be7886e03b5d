// A request handed from the front that parsed it to the worker that runs
// it, on the worker's channel (worker_channel.h). The request travels
// parsed, its parameters decoded, so that no process parses or decodes it a
// second time.
#pragma once

#include <string>
#include <string_view>

#include "host/link_info.h"
#include "platform/config/config.h"
#include "platform/framework/request_dispatch.h"
#include "platform/framework/unique_fd.h"

namespace srv {

struct RoutedRequest {
    fw::RequestInput input;  // remoteAddress and secure as the front resolved them
    fw::RequestParams params;  // input's, as the front decoded them: the worker does not decode again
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

std::string EncodeRoutedRequest(const RoutedRequest& request);
// False for bytes that are no routed request.
bool DecodeRoutedRequest(std::string_view content, RoutedRequest& request);

}  // namespace srv
