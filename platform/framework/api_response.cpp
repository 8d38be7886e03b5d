// The framework's APIResponse: the first outcome of a request is its outcome.
#include "platform/framework/host_log.h"
#include "platform/framework/request_impl.h"

namespace ZEDA {

APIResponse::APIResponse(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

APIResponse::~APIResponse() = default;

void APIResponse::SetError(int code, const Json::Value& data) {
    if (m_impl->hasOutcome) {
        // The contract is one outcome per request; a second one is a fault
        // of the caller, and letting it win would let a late step overwrite
        // a refusal.
        fw::LogLine("host fault: a second outcome (code " + std::to_string(code) + ") after code " +
                    std::to_string(m_impl->code) + " is ignored");
        return;
    }
    m_impl->hasOutcome = true;
    m_impl->code = code;
    m_impl->data = data;
}

void APIResponse::SetEnableOutput(bool enable) {
    m_impl->outputEnabled = enable;
}

}  // namespace ZEDA
