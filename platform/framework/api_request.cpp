// The framework's APIRequest: parameters by the rules of param_value.h.
#include "platform/framework/cookie_header.h"
#include "platform/framework/param_value.h"
#include "platform/framework/request_impl.h"

namespace ZEDA {
namespace {

const std::string* FindText(const APIRequest::Impl& impl, const std::string& name) {
    auto found = impl.params.find(name);
    return found == impl.params.end() ? nullptr : &found->second;
}

// Any necessity other than optional counts as required: a module that asks
// with a value this host does not know gets the stricter answer.
bool IsRequired(PARAM_NECESSITY necessity) {
    return necessity != PARAM_OPTIONAL;
}

template <typename T, typename Convert>
APIParameter<T> Fetch(const APIRequest::Impl& impl, const std::string& name, PARAM_NECESSITY necessity,
                      bool (*validator)(const T&), Convert convert) {
    const std::string* text = FindText(impl, name);
    if (text == nullptr) {
        return APIParameter<T>(T{}, false, IsRequired(necessity));
    }
    std::optional<T> value = convert(*text);
    if (!value) {
        return APIParameter<T>(T{}, true, true);
    }
    bool accepted = validator == nullptr || validator(*value);
    return APIParameter<T>(std::move(*value), true, !accepted);
}

}  // namespace

APIRequest::APIRequest(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string& name) const {
    return FindText(*m_impl, name) != nullptr;
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
    const std::string* text = FindText(*m_impl, name);
    return text == nullptr ? def : fw::ParamValue(*text);
}

int APIRequest::GetAPIVersion() const {
    return m_impl->version;
}

// This product has no login sessions: visitors come through sharing links
// only, so no request has a logged-in user.
std::string APIRequest::GetLoginUserName() const {
    return std::string();
}

// The session of the link the request names, as admission reads it: the
// X-ZEDA-Sharing header, else the parameter _sharing_id.
std::string APIRequest::GetSharingSID() const {
    std::string linkId;
    if (auto header = m_impl->headers.find("x-zeda-sharing"); header != m_impl->headers.end()) {
        linkId = header->second;
    } else if (auto param = m_impl->params.find("_sharing_id"); param != m_impl->params.end()) {
        try {
            linkId = fw::ParamValue(param->second).asString();
        } catch (const std::exception&) {
            // an array or object names no link
        }
    }
    return fw::SharingSessionOf(m_impl->cookies, linkId);
}

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                        bool (*validator)(const std::string&)) const {
    return Fetch<std::string>(*m_impl, name, necessity, validator, fw::ParamAsString);
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                             bool (*validator)(const int&)) const {
    return Fetch<int>(*m_impl, name, necessity, validator, fw::ParamAsInt);
}

APIParameter<Json::Value> APIRequest::GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                           bool (*validator)(const Json::Value&)) const {
    return Fetch<Json::Value>(*m_impl, name, necessity, validator, fw::ParamAsUnitArray);
}

}  // namespace ZEDA
