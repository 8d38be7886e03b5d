// The response object of the web API host framework (libwebapi-QRN5.so).
#pragma once

#include <json/value.h>

#include <memory>

#include "export.h"

namespace ZEDA {

// The outcome of one request. The host owns it; a module borrows it for one
// call. The inside belongs to whichever host is linked.
class ZEDA_EXPORT APIResponse {
public:
    struct Impl;

    explicit APIResponse(std::unique_ptr<Impl> impl);
    ~APIResponse();
    APIResponse(const APIResponse&) = delete;
    APIResponse& operator=(const APIResponse&) = delete;

    // The request's outcome: code 0 is success with data as the reply's
    // data; any other code is an error with data as its detail. Set once per
    // request.
    void SetError(int code, const Json::Value& data);
    // With false, the host writes nothing of its own to standard output for
    // this request: the module (or the producer it runs) writes the reply.
    void SetEnableOutput(bool enable);

    Impl& GetImpl() { return *m_impl; }
    const Impl& GetImpl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ZEDA
