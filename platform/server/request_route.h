// Which process runs an API request: a request admitted through a sharing
// link runs in a process of that link's owner, which takes on the owner's
// identity for good; every other request runs in a process that never
// changes identity (the one that read it).
#pragma once

#include <cstdint>
#include <string>

#include "host/link_info.h"
#include "platform/framework/request_dispatch.h"
#include "platform/sharing/admission.h"

namespace srv {

struct Route {
    bool toOwner = false;  // then linkId, sessionId and link are its admission
    std::string linkId;
    std::string sessionId;
    ZEDA::LinkInfo link;
    cfg::SharedFolder folder;  // the link's, from the store
};

// To the owner: a GET, HEAD or POST whose parameters (params, the request's
// as DecodeRequestParams made them) decode, for an API that
// is not one of the host's own (the login, which needs the link store),
// naming a link that admission admits for the request's session. The link
// is read as the link modules read it: the X-ZEDA-Sharing header when the
// request has one (its HTTP_X_ZEDA_SHARING, even when empty), else the
// parameter "_sharing_id" as GetParam gives it as a string, with the
// sharing session cookie (GetSharingSID). Anything else stays, and there
// the module finds no link admitted.
Route RouteOf(const fw::RequestInput& request, const fw::RequestParams& params, sharing::LinkAdmission& admission,
              int64_t now);

}  // namespace srv
