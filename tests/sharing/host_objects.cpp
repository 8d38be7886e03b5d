// The sharing library uses the framework's request and response objects,
// which the server's framework library defines. These suites are the host
// here: the few members the login uses, over the framework's own insides.
#include <gtest/gtest.h>

#include "platform/framework/request_impl.h"

ZEDA::APIRequest::APIRequest(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZEDA::APIRequest::~APIRequest() = default;
ZEDA::APIResponse::APIResponse(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZEDA::APIResponse::~APIResponse() = default;

void ZEDA::APIResponse::SetError(int code, const Json::Value& data) {
    EXPECT_FALSE(m_impl->hasOutcome) << "outcome set twice";
    m_impl->hasOutcome = true;
    m_impl->code = code;
    m_impl->data = data;
}
