// The request object of the web API host framework (libwebapi-QRN5.so).
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "api_parameter.h"
#include "export.h"

namespace ZEDA {

// One decoded request. The host owns it; a module borrows it for one call of
// its check or handler function and never frees it. The inside belongs to
// whichever host is linked (the real framework or the test fakes): each
// defines Impl and the members below.
class ZEDA_EXPORT APIRequest {
public:
    struct Impl;

    explicit APIRequest(std::unique_ptr<Impl> impl);
    ~APIRequest();
    APIRequest(const APIRequest&) = delete;
    APIRequest& operator=(const APIRequest&) = delete;

    // True when the request carries the parameter, whatever its value.
    bool HasParam(const std::string& name) const;
    // The parameter's value, or def when the request does not carry it.
    Json::Value GetParam(const std::string& name, const Json::Value& def) const;
    int GetAPIVersion() const;
    std::string GetLoginUserName() const;
    // The visitor's sharing session id, passed on untested; empty when none.
    std::string GetSharingSID() const;

    // Typed fetches. The validator may be null; when given, a value of the
    // right type that it rejects is invalid.
    APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                bool (*validator)(const std::string&)) const;
    APIParameter<int> GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                     bool (*validator)(const int&)) const;
    APIParameter<Json::Value> GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                   bool (*validator)(const Json::Value&)) const;

    Impl& GetImpl() { return *m_impl; }
    const Impl& GetImpl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ZEDA
