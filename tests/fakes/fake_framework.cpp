// The framework's request and response (libwebapi-QRN5.so).
#include <utility>

#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_text.h"

namespace ZEDA {

APIRequest::APIRequest(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string& name) const {
    fake::Record("HasParam", {name});
    return m_impl->params.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
    fake::Record("GetParam", {name, fake::Text(def)});
    return m_impl->params.get(name, def);
}

int APIRequest::GetAPIVersion() const {
    fake::Record("GetAPIVersion");
    return m_impl->version;
}

std::string APIRequest::GetLoginUserName() const {
    fake::Record("GetLoginUserName");
    return m_impl->loginUser;
}

std::string APIRequest::GetSharingSID() const {
    fake::Record("GetSharingSID");
    return m_impl->sharingSid;
}

namespace {

// Set when the request carries the parameter; invalid when a required one
// is missing or the given value is not of the fetched type (or the validator
// rejects it).
template <typename T>
APIParameter<T> Fetch(const Json::Value& params, const char* call, const std::string& name, PARAM_NECESSITY necessity,
                      bool (*validator)(const T&), bool (*isType)(const Json::Value&), T (*take)(const Json::Value&)) {
    fake::Record(call, {name, fake::Text(static_cast<int>(necessity)), validator != nullptr ? "validator" : "(null)"});
    if (!params.isMember(name)) {
        return APIParameter<T>(T{}, false, necessity == PARAM_REQUIRED);
    }
    const Json::Value& given = params[name];
    if (!isType(given)) {
        return APIParameter<T>(T{}, true, true);
    }
    T value = take(given);
    const bool rejected = validator != nullptr && !validator(value);
    return APIParameter<T>(std::move(value), true, rejected);
}

}  // namespace

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                        bool (*validator)(const std::string&)) const {
    return Fetch<std::string>(
        m_impl->params, "GetAndCheckString", name, necessity, validator,
        [](const Json::Value& v) { return v.isString(); }, [](const Json::Value& v) { return v.asString(); });
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                             bool (*validator)(const int&)) const {
    return Fetch<int>(
        m_impl->params, "GetAndCheckInt", name, necessity, validator, [](const Json::Value& v) { return v.isInt(); },
        [](const Json::Value& v) { return v.asInt(); });
}

APIParameter<Json::Value> APIRequest::GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                           bool (*validator)(const Json::Value&)) const {
    return Fetch<Json::Value>(
        m_impl->params, "GetAndCheckUnitArray", name, necessity, validator,
        [](const Json::Value& v) { return v.isArray(); }, [](const Json::Value& v) { return v; });
}

APIResponse::APIResponse(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
APIResponse::~APIResponse() = default;

void APIResponse::SetError(int code, const Json::Value& data) {
    fake::Record("SetError", {fake::Text(code), fake::Text(data)});
}

void APIResponse::SetEnableOutput(bool enable) {
    fake::Record("SetEnableOutput", {fake::Text(enable)});
}

}  // namespace ZEDA

namespace fake {

std::unique_ptr<ZEDA::APIRequest> MakeRequest(Json::Value params, int version) {
    auto impl = std::make_unique<ZEDA::APIRequest::Impl>();
    impl->params = std::move(params);
    impl->version = version;
    return std::make_unique<ZEDA::APIRequest>(std::move(impl));
}

std::unique_ptr<ZEDA::APIResponse> MakeResponse() {
    return std::make_unique<ZEDA::APIResponse>(std::make_unique<ZEDA::APIResponse::Impl>());
}

}  // namespace fake
